#pragma once

#include "update/service.hpp"

namespace dh::update {

// An update from 0.1.5 to 0.1.6 of Duskhollow, as a check returns it, for
// the install steps.
inline AvailableUpdate sample_update() {
    AvailableUpdate u{"0.1.5",
                      "0.1.6",
                      std::nullopt,
                      std::nullopt,
                      "linux",
                      base::Url::parse("https://dl.example/x").value(),
                      "",
                      base::Json::object(),
                      std::nullopt,
                      {},
                      {}};
    u.carried.app_name = "Duskhollow";
    return u;
}

}  // namespace dh::update
