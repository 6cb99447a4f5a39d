#include "host/commands/menu.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "host/bridge/channel.hpp"
#include "host/commands/args.hpp"

namespace dh::host::commands {
namespace {

using bridge::Answer;
using bridge::Invoke;

// What a node is. Pages name kinds by these texts; inside, the enum.
enum class Kind { Menu, Submenu, MenuItem, Check, Icon, Predefined };
constexpr std::array<std::string_view, 6> kKindNames{"Menu",  "Submenu", "MenuItem",
                                                     "Check", "Icon",    "Predefined"};

constexpr std::string_view name_of(Kind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<Kind> parse_kind(std::string_view text) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == text) return static_cast<Kind>(i);
    return std::nullopt;
}

// A menu or one of its entries, as pages hold it by resource id.
struct Node : std::enable_shared_from_this<Node> {
    Kind kind = Kind::MenuItem;
    // Names the entry when the user picks it. It comes from the page or from Menus::next_id;
    // nothing here makes it unique, so find_in() takes the first match.
    std::string id;
    // Stays 0 until the bridge's table has taken the node and answered its id.
    std::uint32_t rid = 0;
    std::string text;
    bool enabled = true;
    // Follows the user as well as set_checked: activate_in() stores the state that the backend
    // reports.
    bool checked = false;
    std::optional<Accelerator> accelerator;
    std::shared_ptr<const DecodedImage> icon;
    // Has meaning for the kind Predefined alone, though entries_of() copies it for other kinds
    // too.
    PredefinedItem predefined = PredefinedItem::Separator;
    // Strong references: a menu keeps its entries alive by itself, whatever else lets go of them.
    std::vector<std::shared_ptr<Node>> items;  // Menu and Submenu
    // Receives the id when the entry is chosen. Without one, a choice is still announced by the
    // event.
    std::optional<bridge::Channel> handler;
    // The menu a submenu sits in: one at most, so the entries form a tree.
    std::weak_ptr<Node> parent;

    bool holds_items() const { return kind == Kind::Menu || kind == Kind::Submenu; }
    std::string kind_name() const { return std::string(name_of(kind)); }
    bool contains(const Node* other) const {
        return this == other ||
               std::ranges::any_of(items, [&](const auto& i) { return i->contains(other); });
    }
};
using NodePtr = std::shared_ptr<Node>;

// The entry with `id` in the tree of `root`, itself included.
NodePtr find_in(const NodePtr& root, std::string_view id) {
    // Depth first, parent before children: with a repeated id, the first in menu order wins.
    if (root->id == id) return root;
    for (const NodePtr& item : root->items)
        if (NodePtr n = find_in(item, id)) return n;
    return nullptr;
}

// One instance serves the whole command group. The command handlers hold it strongly, while the
// callbacks given to the backend and the bridge hold it weakly and so do not keep it alive.
struct Menus {
    Backend& backend;
    bridge::Bridge& bridge;
    WindowLabels labels;
    EmitEvent emit;
    // Numbers the nodes that come without an id: vireo-menu-1, vireo-menu-2 and so on. A number is
    // used up even if creating the node fails later.
    std::uint64_t next_id = 1;
    std::map<std::string, NodePtr> window_menus;  // by window label
    // Kept to answer the previous menu in set_as_app_menu; drawing goes by window_menus.
    NodePtr app_menu;
};

std::vector<MenuEntry> entries_of(const Node& menu) {
    std::vector<MenuEntry> out;
    for (const NodePtr& n : menu.items) {
        MenuEntry e;
        e.id = n->id;
        e.text = n->text;
        e.enabled = n->enabled;
        e.checked = n->checked;
        e.accelerator = n->accelerator;
        e.icon = n->icon;
        e.predefined = n->predefined;
        switch (n->kind) {
            case Kind::Submenu:
                e.kind = MenuEntry::Kind::Submenu;
                e.items = entries_of(*n);
                break;
            case Kind::Check:
                e.kind = MenuEntry::Kind::Check;
                break;
            case Kind::Icon:
                e.kind = MenuEntry::Kind::Icon;
                break;
            case Kind::Predefined:
                e.kind = MenuEntry::Kind::Predefined;
                break;
            case Kind::Menu:  // never an entry
            case Kind::MenuItem:
                break;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// The user chose an entry of `root`, shown in window `label`.
MenuActivate activate_in(std::weak_ptr<Menus> weak, NodePtr root, std::string label) {
    // The root is captured strongly, so the tree on screen can still be searched after the page
    // drops it. Menus is captured weakly, and once it is gone a choice does nothing.
    return [weak, root, label](const std::string& id, std::optional<bool> checked) {
        auto menus = weak.lock();
        NodePtr node = menus ? find_in(root, id) : nullptr;
        if (node == nullptr) return;
        // Stored before the handler hears of the choice, so a page that asks is_checked in
        // response gets the new state. An empty `checked` leaves the node as it was.
        if (checked) node->checked = *checked;
        if (node->handler) node->handler->send(Answer::value(id));
        menus->emit("vireo://menu", id, label);
    };
}

// Draws every window's menu bar again: called after anything changed.
void refresh(const std::shared_ptr<Menus>& menus) {
    // Sends whole bars to all windows that have one, because a node does not know which windows
    // show it and one bar may serve several.
    for (const auto& [label, root] : menus->window_menus)
        menus->backend.set_window_menu(label, entries_of(*root), activate_in(menus, root, label));
}

base::Json handle_of(const NodePtr& n) {
    return base::Json::array({n->rid, n->id});
}
base::Json described(const NodePtr& n) {
    return {{"rid", n->rid}, {"kind", name_of(n->kind)}, {"id", n->id}};
}

std::expected<Kind, std::string> kind_arg(const Invoke& call, std::string_view name) {
    auto text = text_arg(call, name);
    if (!text) return std::unexpected(text.error());
    auto kind = parse_kind(*text);
    if (!kind) return std::unexpected(bad_arg(call, name, "unknown menu kind `" + *text + "`"));
    return *kind;
}

// The node that a [rid, kind] pair (or "rid" and "kind" arguments) names;
// `kind` as the page wrote it, which need not be a kind at all.
std::expected<NodePtr, std::string> node_of(const Invoke& call, std::uint32_t rid,
                                            std::string_view kind) {
    auto node = call.bridge->resource<Node>(call.window_label, rid);
    if (!node) return node;
    if (name_of((*node)->kind) != kind)
        return std::unexpected("resource id " + std::to_string(rid) + " is a " +
                               (*node)->kind_name() + ", not a " + std::string(kind));
    return node;
}

std::expected<NodePtr, std::string> target(const Invoke& call) {
    auto rid = u32_arg(call, "rid");
    if (!rid) return std::unexpected(rid.error());
    auto kind = kind_arg(call, "kind");
    if (!kind) return std::unexpected(kind.error());
    return node_of(call, *rid, name_of(*kind));
}

std::expected<NodePtr, std::string> pair_node(const Invoke& call, const base::Json& pair,
                                              std::string_view name) {
    // The id is compared as 64 bits before it is narrowed: 4294967296 would otherwise become 0 and
    // name a different resource. The kind is not checked against kKinds, as node_of() compares it
    // with the real one.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
        pair[0].get<std::uint64_t>() > UINT32_MAX || !pair[1].is_string())
        return std::unexpected(bad_arg(call, name, "expected a [rid, kind] pair"));
    return node_of(call, pair[0].get<std::uint32_t>(), pair[1].get<std::string>());
}

// All or nothing: the first bad pair fails the whole list before any menu is touched. Order and
// repeats are kept for refuse_items() to judge.
std::expected<std::vector<NodePtr>, std::string> item_list(const Invoke& call,
                                                           std::string_view name) {
    const base::Json* items = arg(call, name);
    if (items == nullptr || !items->is_array())
        return std::unexpected(bad_arg(call, name, "expected an array of [rid, kind] pairs"));
    std::vector<NodePtr> out;
    for (const base::Json& pair : *items) {
        auto node = pair_node(call, pair, name);
        if (!node) return std::unexpected(node.error());
        out.push_back(std::move(*node));
    }
    return out;
}

// A menu that takes `items`: a Menu cannot be an entry, and no menu may
// end up inside itself.
// Menus nest at most this deep, so no walk of them can exhaust the stack.
constexpr std::size_t kMaxMenuDepth = 16;

// Levels of submenus below `node`, itself included.
std::size_t height(const Node& node) {
    // A submenu with only plain entries has height 1, and one that holds such a submenu has height
    // 2.
    std::size_t below = 0;
    for (const NodePtr& item : node.items)
        if (item->holds_items()) below = std::max(below, height(*item));
    return 1 + below;
}

// Levels of menus that hold `node`, itself included.
std::size_t depth(const Node& node) {
    std::size_t levels = 1;
    // Stops one level past the limit, which is already enough for refuse_items() to say no.
    for (auto p = node.parent.lock(); p && levels <= kMaxMenuDepth; p = p->parent.lock()) ++levels;
    return levels;
}

std::optional<std::string> refuse_items(const Node& menu, const std::vector<NodePtr>& items) {
    if (!menu.holds_items()) return "a " + menu.kind_name() + " has no entries";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const NodePtr& item = items[i];
        if (item->kind == Kind::Menu)
            return std::string("a Menu cannot be an entry of another menu");
        if (item->contains(&menu)) return std::string("a menu cannot contain itself");
        if (!item->holds_items()) continue;
        // One parent each: a submenu shared between menus would make every
        // walk of them grow with each level.
        if (!item->parent.expired() ||
            std::find(items.begin(), items.begin() + i, item) != items.begin() + i)
            return std::string("a submenu can sit in only one menu");
        if (depth(menu) + height(*item) > kMaxMenuDepth)
            return "menus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep";
    }
    return std::nullopt;
}

// Records where the submenus among `items` now sit.
void place(Node& menu, const std::vector<NodePtr>& items) {
    // weak_from_this() needs `menu` to be owned by a shared_ptr already, which holds because nodes
    // are created with make_shared. The link is weak so that parent and child do not keep each
    // other alive.
    for (const NodePtr& item : items)
        if (item->holds_items()) item->parent = menu.weak_from_this();
}

void unplace(const Node& menu, const NodePtr& item) {
    // Frees a submenu to be placed in another menu. Plain entries have no parent recorded, so for
    // them this does nothing.
    if (item->parent.lock().get() == &menu) item->parent.reset();
}

// Creates a node from `new`'s options, kept as a resource of the caller.
std::expected<NodePtr, std::string> make_node(Menus& menus, const Invoke& call, Kind kind) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    const base::Json* options = arg(call, "options");
    if (options != nullptr && !options->is_object())
        return std::unexpected(bad_arg(call, "options", "expected an object"));
    static const base::Json empty = base::Json::object();
    const base::Json& o = options != nullptr ? *options : empty;
    auto field = [&](const char* name) -> const base::Json* {
        auto it = o.find(name);
        return it == o.end() || it->is_null() ? nullptr : &*it;
    };
    auto bad = [&](std::string_view why) { return std::unexpected(bad_arg(call, "options", why)); };

    if (const base::Json* id = field("id")) {
        if (!id->is_string() || id->get<std::string>().empty())
            return bad("`id` must be a non-empty string");
        node->id = id->get<std::string>();
    } else {
        node->id = "vireo-menu-" + std::to_string(menus.next_id++);
    }
    if (kind == Kind::Predefined) {
        const base::Json* item = field("item");
        std::string name;
        if (item != nullptr && item->is_string()) name = item->get<std::string>();
        if (item != nullptr && item->is_object() && item->size() == 1) name = item->begin().key();
        auto predefined = parse_predefined(name);
        if (!predefined) return bad("`item` must name a predefined entry");
        node->predefined = *predefined;
        node->text = std::string(predefined_text(*predefined));
    }
    if (const base::Json* text = field("text")) {
        if (!text->is_string()) return bad("`text` must be a string");
        if (kind == Kind::Menu) return bad("a Menu has no text");
        node->text = text->get<std::string>();
    }
    if (const base::Json* enabled = field("enabled")) {
        if (!enabled->is_boolean()) return bad("`enabled` must be a boolean");
        node->enabled = enabled->get<bool>();
    }
    if (const base::Json* checked = field("checked")) {
        if (!checked->is_boolean()) return bad("`checked` must be a boolean");
        node->checked = checked->get<bool>();
    }
    if (const base::Json* accel = field("accelerator")) {
        if (!accel->is_string()) return bad("`accelerator` must be a string");
        auto parsed = parse_accelerator(accel->get<std::string>());
        if (!parsed) return bad(parsed.error());
        node->accelerator = *parsed;
    }
    if (const base::Json* icon = field("icon")) {
        if (!icon->is_number_unsigned() || icon->get<std::uint64_t>() > UINT32_MAX)
            return bad("`icon` must be an image resource id");
        auto image =
            call.bridge->resource<DecodedImage>(call.window_label, icon->get<std::uint32_t>());
        if (!image) return bad(image.error());
        node->icon = *image;
    }
    if (const base::Json* handler = field("handler")) {
        auto channel = bridge::Channel::from_arg(*handler, call);
        if (!channel) return bad(channel.error());
        node->handler = *channel;
    }
    if (const base::Json* items = field("items")) {
        if (!items->is_array()) return bad("`items` must be an array of [rid, kind] pairs");
        for (const base::Json& pair : *items) {
            auto item = pair_node(call, pair, "options");
            if (!item) return std::unexpected(item.error());
            node->items.push_back(std::move(*item));
        }
        if (auto why = refuse_items(*node, node->items)) return bad(*why);
        place(*node, node->items);
    }
    node->rid = call.bridge->add_resource(call.window_label, node);
    return node;
}

// A node made by the host itself, kept as a resource of the caller.
NodePtr own_node(Menus& menus, const Invoke& call, Kind kind, std::string text,
                 std::vector<NodePtr> items = {}) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->id = "vireo-menu-" + std::to_string(menus.next_id++);
    node->text = std::move(text);
    node->items = std::move(items);
    place(*node, node->items);
    node->rid = call.bridge->add_resource(call.window_label, node);
    return node;
}

NodePtr predefined(Menus& menus, const Invoke& call, PredefinedItem item) {
    NodePtr n = own_node(menus, call, Kind::Predefined, std::string(predefined_text(item)));
    n->predefined = item;
    return n;
}

// The menu bar a desktop application has on these systems.
NodePtr default_menu(Menus& menus, const Invoke& call) {
    auto p = [&](PredefinedItem item) { return predefined(menus, call, item); };
    using P = PredefinedItem;
    auto sub = [&](const char* text, std::vector<NodePtr> items) {
        return own_node(menus, call, Kind::Submenu, text, std::move(items));
    };
    return own_node(
        menus, call, Kind::Menu, "",
        {sub("_File", {p(P::CloseWindow), p(P::Quit)}),
         sub("_Edit", {p(P::Undo), p(P::Redo), p(P::Separator), p(P::Cut), p(P::Copy), p(P::Paste),
                       p(P::Separator), p(P::SelectAll)}),
         sub("_View", {p(P::Fullscreen)}),
         sub("_Window", {p(P::Minimize), p(P::Maximize), p(P::Separator), p(P::CloseWindow)}),
         sub("_Help", {p(P::About)})});
}

std::expected<std::size_t, std::string> position_arg(const Invoke& call, const Node& menu) {
    auto at = u32_arg(call, "position");
    if (!at) return at;
    // The end itself is a valid place to insert: with 3 entries, positions 0 to 3 pass and 4 does
    // not.
    if (*at > menu.items.size())
        return std::unexpected(bad_arg(call, "position", "beyond the menu's end"));
    return *at;
}

template <typename Fn>
bridge::CommandHandler on_node(std::shared_ptr<Menus> menus, Fn fn) {
    return [menus, fn](Invoke call) {
        auto node = target(call);
        if (!node) return call.reply(Answer::failure(node.error()));
        Answer answer = fn(call, **node);
        if (answer.ok()) refresh(menus);
        call.reply(std::move(answer));
    };
}

// Changes the items of a menu through `edit`, once its arguments check out.
template <typename Fn>
bridge::CommandHandler on_items(std::shared_ptr<Menus> menus, Fn edit) {
    return on_node(menus, [edit](const Invoke& call, Node& menu) {
        auto items = item_list(call, "items");
        if (!items) return Answer::failure(items.error());
        if (auto why = refuse_items(menu, *items))
            return Answer::failure(bad_arg(call, "items", *why));
        const std::vector<NodePtr> added = *items;
        Answer answer = edit(call, menu, std::move(*items));
        if (answer.ok()) place(menu, added);
        return answer;
    });
}

std::optional<std::string> refuse_for(const Node& n, std::initializer_list<Kind> kinds,
                                      std::string_view what) {
    if (std::ranges::find(kinds, n.kind) != kinds.end()) return std::nullopt;
    return "a " + n.kind_name() + " has no " + std::string(what);
}

}  // namespace

bridge::CommandGroup menu_commands(bridge::Bridge& bridge, Backend& backend, WindowLabels labels,
                                   EmitEvent emit) {
    auto menus = std::make_shared<Menus>(
        Menus{backend, bridge, std::move(labels), std::move(emit), 1, {}, nullptr});
    // A window's menu bar goes with its web view.
    bridge.on_detach([weak = std::weak_ptr<Menus>(menus)](const std::string& label) {
        if (auto m = weak.lock()) m->window_menus.erase(label);
    });

    bridge::CommandGroup g;
    g["new"] = [menus](Invoke call) {
        auto kind = kind_arg(call, "kind");
        if (!kind) return call.reply(Answer::failure(kind.error()));
        auto node = make_node(*menus, call, *kind);
        if (!node) return call.reply(Answer::failure(node.error()));
        call.reply(Answer::value(handle_of(*node)));
    };
    g["create_default"] = [menus](Invoke call) {
        call.reply(Answer::value(handle_of(default_menu(*menus, call))));
    };
    g["append"] = on_items(menus, [](const Invoke&, Node& menu, std::vector<NodePtr> items) {
        menu.items.insert(menu.items.end(), items.begin(), items.end());
        return Answer::value(nullptr);
    });
    g["prepend"] = on_items(menus, [](const Invoke&, Node& menu, std::vector<NodePtr> items) {
        menu.items.insert(menu.items.begin(), items.begin(), items.end());
        return Answer::value(nullptr);
    });
    g["insert"] = on_items(menus, [](const Invoke& call, Node& menu, std::vector<NodePtr> items) {
        auto at = position_arg(call, menu);
        if (!at) return Answer::failure(at.error());
        menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(*at), items.begin(),
                          items.end());
        return Answer::value(nullptr);
    });
    g["remove"] = on_node(menus, [](const Invoke& call, Node& menu) {
        if (!menu.holds_items())
            return Answer::failure("a " + menu.kind_name() + " has no entries");
        const base::Json* pair = arg(call, "item");
        auto item = pair_node(call, pair != nullptr ? *pair : base::Json(), "item");
        if (!item) return Answer::failure(item.error());
        auto it = std::ranges::find(menu.items, *item);
        if (it == menu.items.end()) return Answer::failure("the entry is not in this menu");
        unplace(menu, *it);
        menu.items.erase(it);
        return Answer::value(nullptr);
    });
    g["remove_at"] = on_node(menus, [](const Invoke& call, Node& menu) {
        if (!menu.holds_items())
            return Answer::failure("a " + menu.kind_name() + " has no entries");
        auto at = u32_arg(call, "position");
        if (!at) return Answer::failure(at.error());
        if (*at >= menu.items.size()) return Answer::value(nullptr);
        NodePtr removed = menu.items[*at];
        unplace(menu, removed);
        menu.items.erase(menu.items.begin() + *at);
        return Answer::value(described(removed));
    });
    g["items"] = on_node(menus, [](const Invoke&, Node& menu) {
        if (!menu.holds_items())
            return Answer::failure("a " + menu.kind_name() + " has no entries");
        base::Json out = base::Json::array();
        for (const NodePtr& n : menu.items) out.push_back(described(n));
        return Answer::value(out);
    });
    g["get"] = on_node(menus, [](const Invoke& call, Node& menu) {
        auto id = text_arg(call, "id");
        if (!id) return Answer::failure(id.error());
        for (const NodePtr& item : menu.items)
            if (NodePtr n = find_in(item, *id)) return Answer::value(described(n));
        return Answer::value(nullptr);
    });
    g["text"] = on_node(menus, [](const Invoke&, Node& n) {
        if (auto why = refuse_for(
                n, {Kind::Submenu, Kind::MenuItem, Kind::Check, Kind::Icon, Kind::Predefined},
                "text"))
            return Answer::failure(*why);
        return Answer::value(n.text);
    });
    g["set_text"] = on_node(menus, [](const Invoke& call, Node& n) {
        if (auto why = refuse_for(
                n, {Kind::Submenu, Kind::MenuItem, Kind::Check, Kind::Icon, Kind::Predefined},
                "text"))
            return Answer::failure(*why);
        auto text = text_arg(call, "text");
        if (!text) return Answer::failure(text.error());
        n.text = std::move(*text);
        return Answer::value(nullptr);
    });
    g["is_enabled"] = on_node(menus, [](const Invoke&, Node& n) {
        if (auto why = refuse_for(n, {Kind::Submenu, Kind::MenuItem, Kind::Check, Kind::Icon},
                                  "enabled state"))
            return Answer::failure(*why);
        return Answer::value(n.enabled);
    });
    g["set_enabled"] = on_node(menus, [](const Invoke& call, Node& n) {
        if (auto why = refuse_for(n, {Kind::Submenu, Kind::MenuItem, Kind::Check, Kind::Icon},
                                  "enabled state"))
            return Answer::failure(*why);
        auto enabled = bool_arg(call, "enabled");
        if (!enabled) return Answer::failure(enabled.error());
        n.enabled = *enabled;
        return Answer::value(nullptr);
    });
    g["set_accelerator"] = on_node(menus, [](const Invoke& call, Node& n) {
        if (auto why = refuse_for(n, {Kind::MenuItem, Kind::Check, Kind::Icon}, "accelerator"))
            return Answer::failure(*why);
        auto text = optional_text_arg(call, "accelerator");
        if (!text) return Answer::failure(text.error());
        if (!*text) {
            n.accelerator.reset();
            return Answer::value(nullptr);
        }
        auto accel = parse_accelerator(**text);
        if (!accel) return Answer::failure(bad_arg(call, "accelerator", accel.error()));
        n.accelerator = *accel;
        return Answer::value(nullptr);
    });
    g["is_checked"] = on_node(menus, [](const Invoke&, Node& n) {
        if (auto why = refuse_for(n, {Kind::Check}, "checked state")) return Answer::failure(*why);
        return Answer::value(n.checked);
    });
    g["set_checked"] = on_node(menus, [](const Invoke& call, Node& n) {
        if (auto why = refuse_for(n, {Kind::Check}, "checked state")) return Answer::failure(*why);
        auto checked = bool_arg(call, "checked");
        if (!checked) return Answer::failure(checked.error());
        n.checked = *checked;
        return Answer::value(nullptr);
    });
    g["set_icon"] = on_node(menus, [](const Invoke& call, Node& n) {
        if (auto why = refuse_for(n, {Kind::Icon}, "icon")) return Answer::failure(*why);
        const base::Json* icon = arg(call, "icon");
        if (icon == nullptr) {
            n.icon.reset();
            return Answer::value(nullptr);
        }
        auto rid = u32_arg(call, "icon");
        if (!rid) return Answer::failure(rid.error());
        auto image = call.bridge->resource<DecodedImage>(call.window_label, *rid);
        if (!image) return Answer::failure(image.error());
        n.icon = *image;
        return Answer::value(nullptr);
    });
    // These desktops have no application menu of their own: the
    // application's menu is every window's menu bar.
    g["set_as_app_menu"] = [menus](Invoke call) {
        auto rid = u32_arg(call, "rid");
        if (!rid) return call.reply(Answer::failure(rid.error()));
        auto menu = node_of(call, *rid, name_of(Kind::Menu));
        if (!menu) return call.reply(Answer::failure(menu.error()));
        base::Json previous = menus->app_menu ? handle_of(menus->app_menu) : base::Json();
        menus->app_menu = *menu;
        for (const std::string& label : menus->labels()) menus->window_menus[label] = *menu;
        refresh(menus);
        call.reply(Answer::value(previous));
    };
    g["set_as_window_menu"] = [menus](Invoke call) {
        auto rid = u32_arg(call, "rid");
        if (!rid) return call.reply(Answer::failure(rid.error()));
        auto menu = node_of(call, *rid, name_of(Kind::Menu));
        if (!menu) return call.reply(Answer::failure(menu.error()));
        auto window = optional_text_arg(call, "window");
        if (!window) return call.reply(Answer::failure(window.error()));
        const std::string label = window->value_or(call.window_label);
        if (!menus->backend.window_info(label))
            return call.reply(Answer::failure("window not found"));
        auto it = menus->window_menus.find(label);
        base::Json previous =
            it != menus->window_menus.end() ? handle_of(it->second) : base::Json();
        menus->window_menus[label] = *menu;
        refresh(menus);
        call.reply(Answer::value(previous));
    };
    g["popup"] = [menus](Invoke call) {
        auto node = target(call);
        if (!node) return call.reply(Answer::failure(node.error()));
        if (!(*node)->holds_items())
            return call.reply(Answer::failure("a " + (*node)->kind_name() + " cannot pop up"));
        auto window = optional_text_arg(call, "window");
        if (!window) return call.reply(Answer::failure(window.error()));
        const std::string label = window->value_or(call.window_label);
        if (!menus->backend.window_info(label))
            return call.reply(Answer::failure("window not found"));
        std::optional<std::pair<double, double>> at;
        if (const base::Json* a = arg(call, "at")) {
            if (!a->is_object() || !a->contains("x") || !a->contains("y") ||
                !(*a)["x"].is_number() || !(*a)["y"].is_number())
                return call.reply(
                    Answer::failure(bad_arg(call, "at", "expected numbers `x` and `y`")));
            at = std::pair{double(to_int((*a)["x"].get<double>())),
                           double(to_int((*a)["y"].get<double>()))};
        }
        menus->backend.popup_menu(label, entries_of(**node), at, activate_in(menus, *node, label));
        call.reply(Answer::value(nullptr));
    };
    for (const char* name : {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"})
        g[name] = [name](Invoke call) {
            call.reply(Answer::failure(std::string(name) + " is only available on macOS"));
        };
    return g;
}

}  // namespace dh::host::commands
