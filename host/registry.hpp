#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace dh::host {

// The open windows by label, in the order they were made. Main thread only.
class WindowRegistry {
  public:
    void add(std::string label) { labels_.push_back(std::move(label)); }

    // Forgets a window; true when it was the last one open.
    bool remove(const std::string& label) {
        auto it = std::ranges::find(labels_, label);
        if (it == labels_.end()) return false;
        labels_.erase(it);
        return labels_.empty();
    }

    const std::vector<std::string>& labels() const { return labels_; }

  private:
    std::vector<std::string> labels_;
};

}  // namespace dh::host
