/*
 * Parses an absolute URL into normalised parts and joins them again into one text. The input is
 * first cleaned, then cut from the left into scheme and authority, and the remainder from the
 * right into fragment, query and path; small helpers check and rewrite the IPv6 address, host
 * name, port and path. The first part that breaks a rule ends the parse with one of the fixed
 * messages. The joined text is derived from the parts and is what equality compares, so it must be
 * rebuilt whenever a part changes.
 */
#include "base/url.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace dh::base {

namespace {

// libcurl's own limit on a URL's length.
constexpr std::size_t kMaxLength = 8'000'000;
// Compared with the index of the first colon, so a scheme of exactly 40 characters still passes.
constexpr std::size_t kMaxScheme = 40;

constexpr std::string_view kBadScheme = "Bad scheme";
constexpr std::string_view kBadSlashes = "Unsupported number of slashes following scheme";
constexpr std::string_view kNoHost = "No host part in the URL";
constexpr std::string_view kBadHost = "Bad hostname";
constexpr std::string_view kBadIpv6 = "Bad IPv6 address";
constexpr std::string_view kBadPort = "Port number was not a decimal number between 0 and 65535";
constexpr std::string_view kBadFile = "Bad file:// URL";
constexpr std::string_view kMalformed = "Malformed input to a URL function";

bool alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool hex(char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lowered(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The returned type converts to a std::expected of whatever value type, which lets helpers with
// different results share it.
std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The WHATWG steps before parsing: leading and trailing C0 controls and
// spaces go, tabs and newlines inside go, and a space left inside is
// percent-encoded (so a host with one is still refused).
std::string whatwg_prepare(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, count as blank,
    // and UTF-8 text at either end would be trimmed away.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Other control characters inside the text are kept here, and the parser then refuses
        // them.
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

// "." and ".." segments resolved as for a reference's path (RFC 3986).
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    // Removes the last segment together with its slash: "/a/b" becomes "/a". On an empty output it
    // does nothing, so a ".." above the root is absorbed.
    auto drop_last = [&out] {
        std::size_t at = out.rfind('/');
        out.erase(at == std::string::npos ? 0 : at);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Two of the three characters go, leaving the second slash to start the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            // Again the closing slash stays. For "/a/b/../c" the output grows to "/a/b", this step
            // cuts it to "/a" and leaves "/c", and the result is "/a/c".
            in.remove_prefix(3);
            drop_last();
        } else if (in == "/..") {
            in = "/";
            drop_last();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts after the first character, so a segment moves together with its
            // leading slash and at least one character is consumed in each round, even for a lone
            // "/".
            std::size_t end = in.find('/', 1);
            if (end == std::string_view::npos) end = in.size();
            out.append(in.substr(0, end));
            in.remove_prefix(end);
        }
    }
    return out.empty() ? "/" : out;
}

// Eight groups of an IPv6 address, written in the canonical form: lower
// case, no leading zeros, the longest run of two or more zero groups as
// "::". Zone ids and dotted IPv4 tails are refused.
std::expected<std::string, std::string> ipv6(std::string_view text) {
    std::array<std::uint16_t, 8> groups{};
    // `head` takes the groups before the "::" and `tail` those after it; `into` points at the one
    // being filled.
    std::vector<std::uint16_t> head, tail;
    bool gap = false;
    std::vector<std::uint16_t>* into = &head;
    std::size_t at = 0;
    if (text.starts_with("::")) {
        gap = true;
        into = &tail;
        at = 2;
    }
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && hex(text[end]) && end - at < 5) ++end;
        // The scan above goes up to five digits so that a group longer than four is noticed and
        // not split in two.
        if (end == at || end - at > 4) return fail(kBadIpv6);
        std::uint16_t v = 0;
        for (std::size_t i = at; i < end; ++i)
            v = static_cast<std::uint16_t>(
                v * 16 + (digit(text[i]) ? text[i] - '0' : lowered(text[i]) - 'a' + 10));
        into->push_back(v);
        if (head.size() + tail.size() > 8) return fail(kBadIpv6);
        at = end;
        if (at == text.size()) break;
        if (text[at] != ':') return fail(kBadIpv6);
        if (text.substr(at).starts_with("::")) {
            // A second "::" would leave the length of both gaps undecided.
            if (gap) return fail(kBadIpv6);
            gap = true;
            into = &tail;
            at += 2;
        } else {
            ++at;
            // A single colon must be followed by a group, so "1:" fails. "1::" is accepted, as the
            // branch above moves past both colons and the loop ends.
            if (at == text.size()) return fail(kBadIpv6);
        }
    }
    const std::size_t count = head.size() + tail.size();
    // With a gap at most seven groups may be written, so "::" stands for at least one zero group;
    // without one there must be exactly eight. An empty address fails here too.
    if (gap ? count > 7 : count != 8) return fail(kBadIpv6);
    std::copy(head.begin(), head.end(), groups.begin());
    // The tail is aligned to the end and the zeros between come from the array's initialisation:
    // "1::2:3" gives 1 0 0 0 0 0 2 3.
    std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));

    // 8 means no run was found. No index reaches it, so the writing loop below then puts a colon
    // before every group but the first.
    std::size_t run_at = 8, run_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the earliest of several runs of equal length.
        if (j - i > run_len && j - i >= 2) {
            run_at = i;
            run_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == run_at) {
            out += "::";
            // The loop's own increment adds the last step past the run.
            i += run_len - 1;
            continue;
        }
        // The "::" already supplies the colon for the group right after the run. For 1 0 0 0 0 0 2
        // 3 the run is at 1 with length 5, so group 6 gets no colon and the result is "[1::2:3]".
        if (i > 0 && i != run_at + run_len) out += ':';
        std::uint16_t v = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int nibble = (v >> shift) & 0xF;
            // Leading zero digits are skipped, but the lowest one is written regardless, so a zero
            // group gives "0".
            if (nibble != 0 || started || shift == 0) {
                out += kHex[nibble];
                started = true;
            }
        }
    }
    return out + "]";
}

// A label that a URL reader takes for a number, making the whole host an
// IPv4 address.
bool numeric_label(std::string_view label) {
    // The prefix alone is enough, whatever follows it.
    if (label.starts_with("0x") || label.starts_with("0X")) return true;
    if (label.empty()) return false;
    for (char c : label)
        if (!digit(c)) return false;
    return true;
}

// A host name as it is written, or an IPv4 address in its dotted decimal
// form. libcurl and browsers read shorter, octal and hexadecimal forms as
// other addresses; those are refused rather than rewritten.
std::expected<std::string, std::string> host_name(std::string_view text) {
    // The percent sign is in the set, so escapes in a host are refused, including the "%20" made
    // from an inner space. Non-ASCII bytes pass.
    static constexpr std::string_view kBad = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()%";
    if (text.empty()) return fail(kNoHost);
    for (char c : text)
        if (kBad.find(c) != std::string_view::npos) return fail(kBadHost);
    std::vector<std::string_view> labels;
    for (std::size_t at = 0;;) {
        std::size_t end = text.find('.', at);
        labels.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    std::string_view last = labels.back();
    // A trailing dot leaves an empty last label, so the one before it decides. "example.com."
    // passes as a name, while "1.2.3.4." counts as numeric and then fails for having five labels.
    if (last.empty() && labels.size() > 1) last = labels[labels.size() - 2];
    if (!numeric_label(last)) return std::string(text);
    // Refuses short forms such as "127.1".
    if (labels.size() != 4) return fail(kBadHost);
    for (std::string_view part : labels) {
        // Refuses octal-looking parts such as "010", and the limit of three characters keeps the
        // sum below 1000.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return fail(kBadHost);
        int v = 0;
        for (char c : part) {
            if (!digit(c)) return fail(kBadHost);
            v = v * 10 + (c - '0');
        }
        if (v > 255) return fail(kBadHost);
    }
    return std::string(text);
}

// The port's digits as a number written without leading zeros; nothing for
// an empty port, as browsers read "host:".
std::expected<std::optional<std::string>, std::string> port_number(std::string_view text) {
    // This is a success holding no port, so "host:" is later written without its colon.
    if (text.empty()) return std::optional<std::string>();
    for (char c : text)
        if (!digit(c)) return fail(kBadPort);
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    // Counted after the leading zeros are gone, so "00080" is fine and becomes "80". At most five
    // digits remain, which cannot overflow the sum.
    if (text.size() > 5) return fail(kBadPort);
    unsigned v = 0;
    for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return fail(kBadPort);
    return std::optional<std::string>(std::to_string(v));
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view raw) {
    // A NUL inside the text would silently cut it short.
    if (raw.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("invalid URL: embedded NUL byte"));
    if (raw.size() > kMaxLength) return fail(kMalformed);
    // `text` and the views cut from it point into this string, so it has to live until the parse
    // ends; the parts are stored as copies.
    const std::string prepared = whatwg_prepare(raw);
    std::string_view text = prepared;
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(kMalformed);

    Url u;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > kMaxScheme || !alpha(text[0]))
        return fail(kBadScheme);
    for (char c : text.substr(0, colon)) {
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return fail(kBadScheme);
        u.scheme_ += lowered(c);
    }
    text.remove_prefix(colon + 1);
    // Exactly two: libcurl also reads one and three, browsers any number.
    if (!text.starts_with("//") || text.substr(2).starts_with("/") != (u.scheme_ == "file"))
        return fail(u.scheme_ == "file" ? kBadFile : kBadSlashes);
    // For a file URL the third slash stays and becomes the start of the path.
    text.remove_prefix(2);

    std::string_view rest;
    if (u.scheme_ == "file") {
        // libcurl reads drive letters in a file URL its own way on each system.
        if (text.find(':') != std::string_view::npos) return fail(kBadFile);
        rest = text;
    } else {
        std::size_t end = text.find_first_of("/?#");
        std::string_view authority = text.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
        // Splits at the first '@'. A second one stays in the host part and is refused there.
        if (std::size_t at = authority.find('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            // Only the first colon separates: "u:p:q@h" gives user "u" and password "p:q". Without
            // a colon the password stays unset, which differs from an empty one. Neither is
            // percent-decoded.
            std::size_t split = userinfo.find(':');
            u.user_ = std::string(userinfo.substr(0, split));
            if (split != std::string_view::npos)
                u.password_ = std::string(userinfo.substr(split + 1));
        }
        std::string_view host = authority, port;
        bool has_port = false;
        // Has to be tested before looking for a port, as the address itself contains colons.
        if (authority.starts_with('[')) {
            std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return fail(kBadIpv6);
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return fail(kBadPort);
                port = after.substr(1);
                has_port = true;
            }
            // The address goes in without its brackets and comes back with them.
            auto address = ipv6(host.substr(1, host.size() - 2));
            if (!address) return std::unexpected(address.error());
            u.host_ = *address;
        } else {
            // Further colons end up in the port text, where the digit check refuses them.
            if (std::size_t split = authority.find(':'); split != std::string_view::npos) {
                host = authority.substr(0, split);
                port = authority.substr(split + 1);
                has_port = true;
            }
            auto name = host_name(host);
            if (!name) return std::unexpected(name.error());
            u.host_ = *name;
        }
        if (has_port) {
            auto number = port_number(port);
            if (!number) return std::unexpected(number.error());
            u.port_ = *number;
        }
    }

    // The fragment is cut off before the query is sought, because a '?' after the '#' belongs to
    // it: "/a#b?c" has fragment "b?c" and no query. A bare '#' leaves no fragment.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        if (hash + 1 < rest.size()) u.fragment_ = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        // libcurl drops a file URL's query from its text but keeps it apart.
        if (u.scheme_ == "file") return fail(kBadFile);
        // An empty query is none, as in the text (libcurl keeps it apart).
        if (q + 1 < rest.size()) u.query_ = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Only the path is left by now; an empty one becomes "/". The text is composed last because it
    // reads all the other parts.
    u.path_ = remove_dot_segments(rest);
    u.compose();
    return u;
}

void Url::compose() {
    text_ = scheme_ + "://";
    if (user_) {
        text_ += *user_;
        if (password_) text_ += ":" + *password_;
        text_ += "@";
    }
    text_ += host_;
    if (port_) text_ += ":" + *port_;
    text_ += path_;
    if (query_) text_ += "?" + *query_;
    if (fragment_) text_ += "#" + *fragment_;
}

Url Url::without_credentials() const {
    Url copy = *this;
    copy.user_.reset();
    copy.password_.reset();
    copy.compose();
    return copy;
}

}  // namespace dh::base
