// The WebView2 web view: not built yet. Windows open empty; their set-up
// records (profile, origins, schemes, scripts) are made by the shell and
// wait for it here.

#include "host/win32/win32.hpp"
