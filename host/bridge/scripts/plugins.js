// The built-in groups' page parts: path values, listener removal and drag
// regions.
(function () {
  const internals = window.__VIREO_INTERNALS__;
  Object.defineProperty(internals.plugins, 'path', {
    value: Object.freeze({ sep: "@PATH_SEP@", delimiter: "@PATH_DELIMITER@" }),
  });
  Object.defineProperty(internals.plugins, 'event', {
    value: Object.freeze({
      unregisterListener: (event, eventId) =>
        window.__VIREO_EVENT_PLUGIN_INTERNALS__.unregisterListener(event, eventId),
    }),
  });

  const attribute = 'data-vireo-drag-region';
  function dragRegion(target) {
    for (let el = target, depth = 0; el && el.getAttribute; el = el.parentElement, depth++) {
      const value = el.getAttribute(attribute);
      if (value === null) continue;
      if (depth === 0 || value === 'deep') return el;
      // A region marks its own element; only "deep" reaches its children.
      return null;
    }
    return null;
  }
  function clickable(el) {
    return el.closest('a, button, input, select, textarea, label, [role="button"]') !== null;
  }
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const region = dragRegion(e.target);
    if (!region) return;
    if (clickable(e.target) && !e.target.hasAttribute(attribute)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const command = e.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging';
    internals.invoke('plugin:window|' + command).catch(() => {});
  });
})();
