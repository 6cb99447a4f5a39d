#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dh::platform {

// One running copy of a build for each user. The first start holds the
// guard; a later one asks the first to come forward and ends. A first copy
// on its way out says so, and the later start waits (bounded) for it to be
// gone and takes over: the relaunch after an update is never turned away.
class SingleInstance {
  public:
    enum class Role {
        First,   // this process runs the game
        Handed,  // another copy was asked to come forward: end with 0
    };

    // `name` comes from the build's identifier alone, never from anything a
    // page or the command line controls. A guard that cannot be set up (an
    // unusable runtime folder) is one line on standard error, and the game
    // runs unguarded rather than not at all; a first copy that never
    // answers ends this start with one line after a bounded wait.
    static SingleInstance take(std::string_view name);

    Role role() const { return role_; }

    // Any thread: from now on (until false again) later starts are told
    // this copy is ending, and wait for it to be gone. Set while an update
    // starts its installer or the updated program.
    static void set_ending(bool ending);

    // First only: answers later starts from a thread of its own. `present`
    // (any thread) brings the window forward; `exiting` says whether the
    // program is already ending.
    void serve(std::function<void()> present, std::function<bool()> exiting);

    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;
    ~SingleInstance();

    struct Held;  // the lock, the listener and its thread

  private:
    SingleInstance() = default;
    Role role_ = Role::First;
    std::unique_ptr<Held> held_;
};

}  // namespace dh::platform
