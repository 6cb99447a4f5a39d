#include "host/webview.hpp"

#include "base/http_status.hpp"

namespace dh::host {

WebResponse bad_request() {
    return WebResponse{400, {}, {}};
}

std::string_view reason_phrase(int status) {
    return base::reason_phrase(status).value_or("OK");
}

}  // namespace dh::host
