// The bridge's native half: the message channel and running scripts in the
// page come with the WebView2 web view. Until then a window has no web view,
// so the bridge answers its endpoint as for a web view that is gone.

#include "host/win32/win32.hpp"
