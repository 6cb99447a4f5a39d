// Only in the program's own documents, and first: leaves the run's local
// token for the sender, which takes it away before any page script runs.
Object.defineProperty(window, '__VIREO_LOCAL_TOKEN__', {
  value: "@LOCAL_TOKEN@", configurable: true, enumerable: false, writable: false,
});
