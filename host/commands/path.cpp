/*
 * Works out path text under POSIX or Windows rules, looks up base folders, and offers both to
 * pages as bridge commands. The text functions rest on split_root, which takes the root off first
 * so that the later steps deal with plain components. The string_views passed between the helpers
 * point into the caller's text and must not outlive it. Joining and resolving glue the pieces
 * together and leave the cleaning to normalize_path. The command handlers check their arguments,
 * call one of these functions with the platform's style and reply with either a value or a failure
 * text.
 */
#include "host/commands/path.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "host/commands/args.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace dh::host::commands {
namespace {

// On POSIX a backslash is an ordinary name character, so "a\b" is one component there and two on
// Windows.
bool is_sep(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}

char sep_of(PathStyle style) {
    return style == PathStyle::Windows ? '\\' : '/';
}

// A path split into its root ("/", "C:\", "C:", "\\server\share\", or
// nothing) and the rest.
struct Split {
    // An owned string, because the root may be rewritten: "C:/" is stored as "C:\".
    std::string root;
    // Points into the text given to split_root, so that text must stay alive.
    std::string_view rest;
    // A drive alone does not count: "C:x" has the root "C:" but is still relative.
    bool absolute = false;
};

// Takes the root off and drops the run of separators behind it, so `rest` never starts with one
// when a separator ended the root. Later code can append components to `root` without adding a
// separator in between.
Split split_root(std::string_view p, PathStyle style) {
    Split s;
    if (style == PathStyle::Posix) {
        if (!p.empty() && p[0] == '/') {
            s.root = "/";
            s.absolute = true;
            p.remove_prefix(p.find_first_not_of('/') == std::string_view::npos
                                ? p.size()
                                : p.find_first_not_of('/'));
        }
        s.rest = p;
        return s;
    }
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    // For "\\srv\pub\x" the server ends at 5, the share runs from 6 to 9, the root becomes
    // "\\srv\pub\" and the rest is "x".
    if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
        // \\server\share
        std::size_t i = 2;
        std::size_t server_end = i;
        while (server_end < p.size() && !sep(p[server_end])) ++server_end;
        std::size_t share_start = server_end + 1;
        std::size_t share_end = share_start;
        while (share_end < p.size() && !sep(p[share_end])) ++share_end;
        // Both names must be present. "\\srv" alone fails here and falls through to the
        // single-separator case below, giving the root "\" and the rest "srv". The check also
        // covers share_start lying past the end of the text.
        if (server_end > i && share_start < p.size() && share_end > share_start) {
            s.root = "\\\\" + std::string(p.substr(i, server_end - i)) + "\\" +
                     std::string(p.substr(share_start, share_end - share_start)) + "\\";
            s.absolute = true;
            p.remove_prefix(std::min(p.size(), share_end));
            while (!p.empty() && sep(p[0])) p.remove_prefix(1);
            s.rest = p;
            return s;
        }
    }
    // The cast matters: std::isalpha is undefined for negative values, which a plain char can hold
    // for bytes of UTF-8 text.
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        s.root = std::string(p.substr(0, 2));
        p.remove_prefix(2);
    }
    // This also runs after a drive was taken, so "C:\x" collects "C:" and then "\", while "\x"
    // gets the root "\" alone.
    if (!p.empty() && sep(p[0])) {
        s.root += "\\";
        s.absolute = true;
        while (!p.empty() && sep(p[0])) p.remove_prefix(1);
    }
    s.rest = p;
    return s;
}

std::vector<std::string_view> segments(std::string_view rest, PathStyle style) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The loop goes one step past the end so that the last component is flushed without a
    // separator behind it. Empty components are skipped: "a//b/" gives "a" and "b".
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || is_sep(rest[i], style)) {
            if (i > start) out.push_back(rest.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// A path's root, the rest without trailing separators, and where the last
// separator of that rest stands (npos when it has none).
struct Tail {
    Split split;
    std::string_view rest;
    std::size_t last_sep;
};

// For "/a/b//" the root is "/", the rest is trimmed to "a/b" and last_sep is 1. The position
// counts within the trimmed rest, not within the whole path.
Tail tail_of(std::string_view path, PathStyle style) {
    Tail t{split_root(path, style), {}, std::string_view::npos};
    t.rest = t.split.rest;
    while (!t.rest.empty() && is_sep(t.rest.back(), style)) t.rest.remove_suffix(1);
    for (std::size_t i = t.rest.size(); i-- > 0;)
        if (is_sep(t.rest[i], style)) {
            t.last_sep = i;
            break;
        }
    return t;
}

// The last component, trailing separators left out.
std::string_view last_component(std::string_view path, PathStyle style) {
    Tail t = tail_of(path, style);
    return t.last_sep == std::string_view::npos ? t.rest : t.rest.substr(t.last_sep + 1);
}

}  // namespace

// Folds "." and ".." by text alone, so a symbolic link before ".." is not followed. The result
// uses the style's own separator, and a trailing separator in the input is kept.
std::string normalize_path(std::string_view path, PathStyle style) {
    Split s = split_root(path, style);
    std::vector<std::string_view> kept;
    for (std::string_view seg : segments(s.rest, style)) {
        if (seg == ".") continue;
        if (seg == "..") {
            // A ".." removes the component before it, unless that is itself a kept "..". With
            // nothing to remove, it is dropped below an absolute root and kept otherwise: "/../a"
            // becomes "/a", while "a/../../b" becomes "../b".
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!s.absolute)
                kept.push_back(seg);
            continue;
        }
        kept.push_back(seg);
    }
    std::string out = s.root;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += sep_of(style);
        out += kept[i];
    }
    // Nothing is left for input such as "" or "a/..", and an empty result would not name the
    // current folder.
    if (out.empty()) out = ".";
    bool trailing = !path.empty() && is_sep(path.back(), style);
    // A bare root such as "/" already ends in its separator, so it gets no second one. The next
    // line covers a relative path that folded away entirely: "./" stays "./".
    if (trailing && !kept.empty()) out += sep_of(style);
    if (trailing && kept.empty() && s.root.empty()) out += sep_of(style);
    return out;
}

// Empty pieces are skipped, and a later absolute piece does not start over: on POSIX "/a" and "/b"
// join to "/a/b". This is the difference from resolve_paths.
std::string join_paths(const std::vector<std::string>& paths, PathStyle style) {
    std::string joined;
    for (const std::string& p : paths) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += sep_of(style);
        joined += p;
    }
    return joined.empty() ? "." : normalize_path(joined, style);
}

std::string resolve_paths(const std::vector<std::string>& paths, std::string_view cwd,
                          PathStyle style) {
    std::string resolved;
    bool absolute = false;
    // Walks from the last piece to the first and stops at the first absolute one, since pieces
    // before it cannot matter. On POSIX, "/a", "/c", "d" builds "d", then "/c/d", and never looks
    // at "/a".
    for (auto it = paths.rbegin(); it != paths.rend() && !absolute; ++it) {
        if (it->empty()) continue;
        resolved = resolved.empty() ? *it : *it + sep_of(style) + resolved;
        absolute = path_is_absolute(*it, style);
    }
    if (!absolute)
        resolved =
            resolved.empty() ? std::string(cwd) : std::string(cwd) + sep_of(style) + resolved;
    std::string out = normalize_path(resolved, style);
    // Trailing separators go, but the root is measured first so that "/" or "C:\" is not cut down
    // to something else.
    Split s = split_root(out, style);
    while (out.size() > s.root.size() && is_sep(out.back(), style)) out.pop_back();
    return out;
}

// Works on the text as given, without folding dots: "/a/b/" gives "/a", "/a" gives "/" and "a"
// gives ".".
std::string path_dirname(std::string_view path, PathStyle style) {
    Tail t = tail_of(path, style);
    if (t.last_sep == std::string_view::npos) return t.split.root.empty() ? "." : t.split.root;
    std::string_view parent = t.rest.substr(0, t.last_sep);
    while (!parent.empty() && is_sep(parent.back(), style)) parent.remove_suffix(1);
    return t.split.root + std::string(parent);
}

std::string path_basename(std::string_view path, std::optional<std::string_view> ext,
                          PathStyle style) {
    std::string_view name = last_component(path, style);
    // The extension is compared as a plain, case-sensitive suffix. The name must be longer than
    // it, so ".txt" with ext ".txt" stays whole instead of becoming empty.
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
        name.remove_suffix(ext->size());
    return std::string(name);
}

std::string path_extname(std::string_view path, PathStyle style) {
    std::string_view name = last_component(path, style);
    auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".profile" has none. ".." needs its
    // own test because its last dot is at 1. "a.tar.gz" gives ".gz".
    if (dot == std::string_view::npos || dot == 0 || name == "..") return "";
    return std::string(name.substr(dot));
}

bool path_is_absolute(std::string_view path, PathStyle style) {
    return split_root(path, style).absolute;
}

std::expected<std::filesystem::path, std::string> base_directory(std::uint32_t directory,
                                                                 std::string_view identifier) {
    using platform::KnownFolder;
    using D = BaseDirectory;
    auto known = [](KnownFolder f) { return platform::known_folder(f); };
    // The program's own folders lie below the user's, under its identifier.
    auto own = [identifier](std::expected<std::filesystem::path, std::string> base,
                            const char* below =
                                nullptr) -> std::expected<std::filesystem::path, std::string> {
        // A failed lookup is passed on unchanged. The identifier is handed over as char8_t so that
        // it is read as UTF-8 and not in the platform's narrow encoding.
        if (!base) return base;
        auto path = *base / std::u8string(identifier.begin(), identifier.end());
        return below != nullptr ? path / below : path;
    };
    // The enum has a fixed underlying type, so casting an arbitrary number is well defined. Values
    // without a case, such as 0 or 24, leave the switch and reach the error at the end.
    switch (static_cast<D>(directory)) {
        case D::Audio:
            return known(KnownFolder::Audio);
        case D::Cache:
            return known(KnownFolder::Cache);
        case D::Config:
            return known(KnownFolder::Config);
        case D::Data:
            return known(KnownFolder::Data);
        case D::LocalData:
            return known(KnownFolder::LocalData);
        case D::Document:
            return known(KnownFolder::Document);
        case D::Download:
            return known(KnownFolder::Download);
        case D::Picture:
            return known(KnownFolder::Picture);
        case D::Public:
            return known(KnownFolder::Public);
        case D::Video:
            return known(KnownFolder::Video);
        case D::Desktop:
            return known(KnownFolder::Desktop);
        case D::Executable:
            return known(KnownFolder::Executable);
        case D::Font:
            return known(KnownFolder::Font);
        case D::Home:
            return known(KnownFolder::Home);
        case D::Runtime:
            return known(KnownFolder::Runtime);
        case D::Template:
            return known(KnownFolder::Template);
        case D::Temp:
            return platform::temp_dir();
        // Resources are looked for beside the running executable, so this folder follows the
        // program and not the user.
        case D::Resource: {
            auto exe = platform::current_exe();
            if (!exe) return exe;
            return exe->parent_path();
        }
        case D::AppConfig:
            return own(known(KnownFolder::Config));
        case D::AppData:
            return own(known(KnownFolder::Data));
        case D::AppLocalData:
            return own(known(KnownFolder::LocalData));
        case D::AppCache:
            return own(known(KnownFolder::Cache));
        case D::AppLog:
            return own(known(KnownFolder::LocalData), "logs");
    }
    return std::unexpected("unknown base directory " + std::to_string(directory));
}

bridge::CommandGroup path_commands(std::string identifier) {
    using bridge::Answer;
    using bridge::Invoke;
    // Shared by "join" and "resolve". The end check comes before `it` is dereferenced, and one
    // element that is not a string refuses the whole list. An empty array passes.
    auto list = [](const Invoke& call) -> std::expected<std::vector<std::string>, std::string> {
        const base::Json& args = call.payload.json;
        auto it = args.is_object() ? args.find("paths") : args.end();
        std::string why = "expected an array of strings";
        if (call.payload.raw || it == args.end() || !it->is_array() ||
            !std::ranges::all_of(*it, [](const base::Json& p) { return p.is_string(); }))
            return std::unexpected("invalid args `paths` for command `" + call.command +
                                   "`: " + why);
        return it->get<std::vector<std::string>>();
    };
    // Turns a function of one text into a handler that reads "path", replies with the error if
    // that fails, and otherwise with the function's result.
    auto one = [](auto fn) {
        return [fn](Invoke call) {
            auto path = text_arg(call, "path");
            if (!path) return call.reply(Answer::failure(path.error()));
            call.reply(Answer::value(fn(*path)));
        };
    };
    // Being constexpr and passed by value, it can be used in the lambdas below without being
    // captured.
    constexpr PathStyle style = kNativePathStyle;
    bridge::CommandGroup group;
    group["normalize"] = one([](const std::string& p) { return normalize_path(p, style); });
    group["dirname"] = one([](const std::string& p) { return path_dirname(p, style); });
    group["extname"] = one([](const std::string& p) { return path_extname(p, style); });
    group["is_absolute"] = one([](const std::string& p) { return path_is_absolute(p, style); });
    group["basename"] = [](Invoke call) {
        auto path = text_arg(call, "path");
        if (!path) return call.reply(Answer::failure(path.error()));
        auto ext = optional_text_arg(call, "ext");
        if (!ext) return call.reply(Answer::failure(ext.error()));
        call.reply(Answer::value(path_basename(*path, *ext, style)));
    };
    group["join"] = [list](Invoke call) {
        auto paths = list(call);
        if (!paths) return call.reply(Answer::failure(paths.error()));
        call.reply(Answer::value(join_paths(*paths, style)));
    };
    group["resolve_directory"] = [identifier](Invoke call) {
        auto directory = u32_arg(call, "directory");
        if (!directory) return call.reply(Answer::failure(directory.error()));
        auto below = optional_text_arg(call, "path");
        if (!below) return call.reply(Answer::failure(below.error()));
        auto base = base_directory(*directory, identifier);
        if (!base) return call.reply(Answer::failure("unknown path: " + base.error()));
        // The reply carries UTF-8 text, so the path is converted explicitly and its bytes copied
        // into a std::string. Without a "path" argument the folder goes out as it is; with one the
        // result is also normalized.
        auto text = base->u8string();
        std::string out(text.begin(), text.end());
        if (*below && !(*below)->empty()) out = join_paths({out, **below}, style);
        call.reply(Answer::value(out));
    };
    group["resolve"] = [list](Invoke call) {
        auto paths = list(call);
        if (!paths) return call.reply(Answer::failure(paths.error()));
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        auto cwd_text = cwd.u8string();
        call.reply(Answer::value(
            resolve_paths(*paths, std::string(cwd_text.begin(), cwd_text.end()), style)));
    };
    return group;
}

}  // namespace dh::host::commands
