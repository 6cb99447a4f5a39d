#include "host/webview.hpp"

namespace dh::host {

WebResponse bad_request() {
    return WebResponse{400, {}, {}};
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 500:
            return "Internal Server Error";
        default:
            return "OK";
    }
}

}  // namespace dh::host
