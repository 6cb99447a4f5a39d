// Native GTK menus drawn from portable entries: a window's menu bar, and
// popups. Predefined entries act on the window and its web view.

#include <cctype>
#include <memory>

#include "base/ascii.hpp"
#include "host/gtk/gtk.hpp"

namespace dh::host::gtk {
namespace {

// Builds GTK menus from portable entries and routes a choice back to whoever asked for the menu.
// The two builders put the callback in one shared pointer and start a recursive fill, which makes
// a widget per entry and gives each item that is neither separator nor submenu a heap record of
// what its activation needs. On activation, predefined items act on the window or its web view
// right here, and the others reach the callback with their id. Clicks and accelerators take the
// same path, because both raise the item's "activate" signal.
struct Chosen {
    // Shared by the items of one menu tree, so the callback lives until the last of their records
    // is deleted.
    std::shared_ptr<MenuActivate> activate;
    MenuEntry::Kind kind;
    std::string id;
    PredefinedItem predefined;
    GtkWidget* window;  // outlives its menus: they are destroyed with it
};

// Returns 0 for a key name it does not know, which fill takes as "no accelerator".
guint keyval_of(const std::string& key) {
    // Shift travels in the modifier mask, so letters are lowered here: Ctrl+Shift+S passes the key
    // "s".
    if (key.size() == 1)
        return gdk_unicode_to_keyval(
            static_cast<guint32>(static_cast<unsigned char>(base::ascii_lower(key[0]))));
    // Function keys have consecutive key values: "F5" gives GDK_KEY_F1 + 4. A lone "F" was already
    // handled as a letter.
    if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1])))
        return GDK_KEY_F1 + static_cast<guint>(std::stoi(key.substr(1)) - 1);
    static const std::pair<const char*, guint> named[] = {{"Space", GDK_KEY_space},
                                                          {"Tab", GDK_KEY_Tab},
                                                          {"Enter", GDK_KEY_Return},
                                                          {"Escape", GDK_KEY_Escape},
                                                          {"Backspace", GDK_KEY_BackSpace},
                                                          {"Delete", GDK_KEY_Delete},
                                                          {"Insert", GDK_KEY_Insert},
                                                          {"Home", GDK_KEY_Home},
                                                          {"End", GDK_KEY_End},
                                                          {"PageUp", GDK_KEY_Page_Up},
                                                          {"PageDown", GDK_KEY_Page_Down},
                                                          {"Up", GDK_KEY_Up},
                                                          {"Down", GDK_KEY_Down},
                                                          {"Left", GDK_KEY_Left},
                                                          {"Right", GDK_KEY_Right},
                                                          {"Plus", GDK_KEY_plus},
                                                          {"Minus", GDK_KEY_minus},
                                                          {"Comma", GDK_KEY_comma},
                                                          {"Period", GDK_KEY_period},
                                                          {"Slash", GDK_KEY_slash},
                                                          {"Semicolon", GDK_KEY_semicolon},
                                                          {"Quote", GDK_KEY_apostrophe},
                                                          {"Backquote", GDK_KEY_grave},
                                                          {"BracketLeft", GDK_KEY_bracketleft},
                                                          {"BracketRight", GDK_KEY_bracketright},
                                                          {"Backslash", GDK_KEY_backslash},
                                                          {"Equal", GDK_KEY_equal}};
    for (auto [name, keyval] : named)
        if (key == name) return keyval;
    return 0;
}

// Expects the layout window, container, web view: a view nested deeper is not found. Null is a
// normal result, since a page that closes itself destroys its view and leaves the window.
WebKitWebView* view_of(GtkWidget* window) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    if (box == nullptr || !GTK_IS_CONTAINER(box)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* l = children; l != nullptr; l = l->next)
        if (WEBKIT_IS_WEB_VIEW(l->data)) found = WEBKIT_WEB_VIEW(l->data);
    // The list nodes belong to the caller, the widgets in them to the container.
    g_list_free(children);
    return found;
}

void act(PredefinedItem item, GtkWidget* window) {
    GtkWindow* win = GTK_WINDOW(window);
    // Looks the view up at the moment of the choice, not when the menu is built, and does nothing
    // if it is gone.
    auto edit = [window](const char* command) {
        if (WebKitWebView* view = view_of(window))
            webkit_web_view_execute_editing_command(view, command);
    };
    switch (item) {
        case PredefinedItem::Copy:
            return edit(WEBKIT_EDITING_COMMAND_COPY);
        case PredefinedItem::Cut:
            return edit(WEBKIT_EDITING_COMMAND_CUT);
        case PredefinedItem::Paste:
            return edit(WEBKIT_EDITING_COMMAND_PASTE);
        case PredefinedItem::SelectAll:
            return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        case PredefinedItem::Undo:
            return edit(WEBKIT_EDITING_COMMAND_UNDO);
        case PredefinedItem::Redo:
            return edit(WEBKIT_EDITING_COMMAND_REDO);
        // Hide shares the minimize path, so the window is iconified and not unmapped.
        case PredefinedItem::Hide:
        case PredefinedItem::Minimize:
            return gtk_window_iconify(win);
        case PredefinedItem::Maximize:
            if (gtk_window_is_maximized(win))
                gtk_window_unmaximize(win);
            else
                gtk_window_maximize(win);
            return;
        case PredefinedItem::Fullscreen: {
            // Toggles on the state GDK holds for the window, not on a flag of our own. An
            // unrealized window has no GdkWindow and takes the fullscreen branch.
            GdkWindow* gdk = gtk_widget_get_window(window);
            if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0)
                gtk_window_unfullscreen(win);
            else
                gtk_window_fullscreen(win);
            return;
        }
        case PredefinedItem::CloseWindow:
            // Asks for the close as the title bar button would, so a delete-event handler can
            // still refuse it.
            return gtk_window_close(win);
        case PredefinedItem::Quit: {
            // Every window closes; the last one gone ends the program.
            GList* all = gtk_window_list_toplevels();
            // The toplevel list also holds popup windows, such as those menus open in, and hidden
            // windows; both are passed over.
            for (GList* l = all; l != nullptr; l = l->next)
                if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL &&
                    gtk_widget_get_visible(GTK_WIDGET(l->data)))
                    gtk_window_close(GTK_WINDOW(l->data));
            g_list_free(all);
            return;
        }
        case PredefinedItem::About: {
            GtkWidget* about = gtk_about_dialog_new();
            gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), gtk_window_get_title(win));
            gtk_window_set_transient_for(GTK_WINDOW(about), win);
            gtk_window_set_destroy_with_parent(GTK_WINDOW(about), TRUE);
            // The dialog is not modal and does not go away by itself; its response, such as Close,
            // destroys it.
            g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
            gtk_widget_show(about);
            return;
        }
        // Entries of another desktop system: nothing to do here.
        case PredefinedItem::HideOthers:
        case PredefinedItem::ShowAll:
        case PredefinedItem::Services:
        // fill connects no handler to separators, so this case just completes the switch.
        case PredefinedItem::Separator:
            return;
    }
}

// Runs for clicks and accelerators alike. GTK flips a check item before connected handlers run, so
// the state read here is the new one: an entry built unchecked reports true on its first click.
// For other kinds the value stays empty.
void on_activate(GtkMenuItem* item, gpointer data) {
    auto* chosen = static_cast<Chosen*>(data);
    if (chosen->kind == MenuEntry::Kind::Predefined) return act(chosen->predefined, chosen->window);
    std::optional<bool> checked;
    if (chosen->kind == MenuEntry::Kind::Check)
        checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
    // The caller may redraw the menus: keep what this call uses.
    auto activate = chosen->activate;
    // With the id copied as well, the call reads nothing from the record, which is deleted
    // together with the item's signal connection.
    const std::string id = chosen->id;
    (*activate)(id, checked);
}

// Makes the widget without any handler. Underscores in the text mark mnemonics in all three forms.
GtkWidget* labelled_item(const MenuEntry& e) {
    if (e.kind == MenuEntry::Kind::Check) {
        GtkWidget* item = gtk_check_menu_item_new_with_mnemonic(e.text.c_str());
        // Changing the state emits "activate", so this has to happen before fill connects
        // on_activate; otherwise building a checked entry would report a choice.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        return item;
    }
    // An icon entry without pixels falls back to a plain text item.
    if (e.kind != MenuEntry::Kind::Icon || !e.icon || e.icon->rgba.empty())
        return gtk_menu_item_new_with_mnemonic(e.text.c_str());
    // An icon before the text, as GTK 3 menus draw one.
    GtkWidget* item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // Copies the pixels, so the widget does not depend on the entry afterwards. Rows are taken as
    // unpadded RGBA: 32 pixels wide means a stride of 128 bytes.
    GBytes* bytes = g_bytes_new(e.icon->rgba.data(), e.icon->rgba.size());
    GdkPixbuf* full = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(e.icon->width),
        static_cast<int>(e.icon->height), static_cast<int>(e.icon->width * 4));
    g_bytes_unref(bytes);
    // Scales to a 16 by 16 square whatever the source's proportions.
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(small));
    g_object_unref(small);
    GtkWidget* label = gtk_accel_label_new(e.text.c_str());
    gtk_label_set_use_underline(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // An item with a child of its own lacks the usual accelerator label; tying this one to the
    // item lets it show the shortcut fill adds later.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    gtk_box_pack_end(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
    return item;
}

// Appends the entries in order and calls itself for submenus, passing the same callback, window
// and accelerator group down. An empty list leaves the shell empty.
void fill(GtkMenuShell* shell, const std::vector<MenuEntry>& entries,
          const std::shared_ptr<MenuActivate>& activate, GtkWidget* window, GtkAccelGroup* accels) {
    for (const MenuEntry& e : entries) {
        if (e.kind == MenuEntry::Kind::Predefined && e.predefined == PredefinedItem::Separator) {
            gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* item = labelled_item(e);
        gtk_widget_set_sensitive(item, e.enabled);
        // A submenu's own item gets no handler and no accelerator, so opening it reports nothing.
        if (e.kind == MenuEntry::Kind::Submenu) {
            GtkWidget* sub = gtk_menu_new();
            if (accels != nullptr) gtk_menu_set_accel_group(GTK_MENU(sub), accels);
            fill(GTK_MENU_SHELL(sub), e.items, activate, window, accels);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        } else {
            // The connection owns the record: the destroy notifier deletes it when the handler
            // goes away with the item.
            g_signal_connect_data(
                item, "activate", G_CALLBACK(on_activate),
                new Chosen{activate, e.kind, e.id, e.predefined, window},
                [](gpointer p, GClosure*) { delete static_cast<Chosen*>(p); },
                static_cast<GConnectFlags>(0));
            // An unknown key leaves the item usable, just without a shortcut.
            if (e.accelerator && accels != nullptr)
                if (guint key = keyval_of(e.accelerator->key); key != 0) {
                    // Each flag adds one bit: ctrl and shift together give GDK_CONTROL_MASK |
                    // GDK_SHIFT_MASK. Alt is MOD1.
                    int mods = (e.accelerator->ctrl ? GDK_CONTROL_MASK : 0) |
                               (e.accelerator->shift ? GDK_SHIFT_MASK : 0) |
                               (e.accelerator->alt ? GDK_MOD1_MASK : 0) |
                               (e.accelerator->super ? GDK_SUPER_MASK : 0);
                    // Registers the key in the group under the item's "activate" signal. The keys
                    // work once the group is attached to a window, which is left to the caller.
                    gtk_widget_add_accelerator(item, "activate", accels, key,
                                               static_cast<GdkModifierType>(mods),
                                               GTK_ACCEL_VISIBLE);
                }
        }
        gtk_menu_shell_append(shell, item);
    }
}

}  // namespace

GtkWidget* build_menu_bar(const std::vector<MenuEntry>& entries, MenuActivate activate,
                          GtkWidget* window, GtkAccelGroup* accels) {
    GtkWidget* bar = gtk_menu_bar_new();
    fill(GTK_MENU_SHELL(bar), entries, std::make_shared<MenuActivate>(std::move(activate)), window,
         accels);
    // GTK 3 creates menu widgets hidden and nothing here shows them, so the caller has to show the
    // bar and its items.
    return bar;
}

GtkWidget* build_popup(const std::vector<MenuEntry>& entries, MenuActivate activate,
                       GtkWidget* window) {
    GtkWidget* menu = gtk_menu_new();
    // Without an accelerator group the entries' shortcuts are skipped at every depth, so a popup
    // cannot register a key the menu bar already has.
    fill(GTK_MENU_SHELL(menu), entries, std::make_shared<MenuActivate>(std::move(activate)), window,
         nullptr);
    return menu;
}

// Gives the backend's other files the lookup the menus use, including its null result for a window
// without a view.
WebKitWebView* webview_in(GtkWidget* window) {
    return view_of(window);
}

}  // namespace dh::host::gtk
