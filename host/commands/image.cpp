#include "host/commands/image.hpp"

#include <filesystem>
#include <fstream>
#include <memory>

#include "host/commands/args.hpp"

namespace dh::host::commands {
namespace {

using bridge::Answer;
using bridge::Invoke;

// Files larger than this are not read as images.
constexpr std::uintmax_t kMaxImageFile = 64u << 20;

std::expected<std::vector<std::uint8_t>, std::string> bytes_arg(const Invoke& call,
                                                                const char* name) {
    const base::Json* v = arg(call, name);
    if (v == nullptr)
        return std::unexpected(bad_arg(call, name, "missing required key " + std::string(name)));
    std::vector<std::uint8_t> out;
    if (v->is_array()) {
        out.reserve(v->size());
        for (const base::Json& b : *v) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) break;
            out.push_back(b.get<std::uint8_t>());
        }
        // The loop stops at the first element that is not an integer from 0 to 255, so a short
        // result means bad input: [1, 256, 3] yields one byte against three. An empty array
        // passes.
        if (out.size() == v->size()) return out;
    }
    return std::unexpected(bad_arg(call, name, "expected an array of bytes"));
}

// Keeps the image in the caller's table and answers its id.
void keep(const Invoke& call, DecodedImage image) {
    auto* bridge = call.bridge;
    bridge->run_or_post_to_main(
        [bridge, call, img = std::make_shared<DecodedImage>(std::move(image))] {
            call.reply(Answer::value(bridge->add_resource(call.window_label, img)));
        });
}

template <typename Fn>
bridge::CommandHandler with_image(Fn answer) {
    return [answer](Invoke call) {
        auto rid = u32_arg(call, "rid");
        if (!rid) return call.reply(Answer::failure(rid.error()));
        // Looked up under the caller's own window label. The shared pointer keeps the pixels alive
        // until the answer is made.
        auto image = call.bridge->resource<DecodedImage>(call.window_label, *rid);
        if (!image) return call.reply(Answer::failure(image.error()));
        call.reply(answer(**image));
    };
}

// Tasks take their inputs by value: they outlive the command that starts them.
asio::awaitable<void> decode_task(const Backend* backend, Invoke call,
                                  std::vector<std::uint8_t> bytes) {
    auto image = backend->decode_image(bytes);
    if (!image) co_return call.reply(Answer::failure(image.error()));
    keep(call, std::move(*image));
}

asio::awaitable<void> read_task(const Backend* backend, Invoke call, std::string path) {
    std::error_code ec;
    // The path is taken as UTF-8; going through u8string keeps the platform's narrow encoding from
    // being applied to it.
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    auto size = std::filesystem::file_size(file, ec);
    if (ec) co_return call.reply(Answer::failure("failed to read " + path + ": " + ec.message()));
    // Checked before the buffer is allocated. A file of exactly 67108864 bytes still passes.
    if (size > kMaxImageFile)
        co_return call.reply(
            Answer::failure("failed to read " + path + ": too large for an image"));
    std::vector<std::uint8_t> bytes(size);
    std::ifstream in(file, std::ios::binary);
    // Fails when the file cannot be opened or now holds fewer bytes than measured, so a
    // half-filled buffer never reaches the decoder.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        co_return call.reply(Answer::failure("failed to read " + path));
    co_await decode_task(backend, std::move(call), std::move(bytes));
}

}  // namespace

// The tasks keep a pointer to `backend`, so it must outlive the commands and any task still
// running.
bridge::CommandGroup image_commands(const Backend& backend) {
    bridge::CommandGroup g;
    g["new"] = [](Invoke call) {
        auto rgba = bytes_arg(call, "rgba");
        if (!rgba) return call.reply(Answer::failure(rgba.error()));
        auto width = u32_arg(call, "width");
        if (!width) return call.reply(Answer::failure(width.error()));
        auto height = u32_arg(call, "height");
        if (!height) return call.reply(Answer::failure(height.error()));
        // Width x height fits in 64 bits; times 4 it may not, so it is
        // compared with a quarter of the size first.
        const std::uint64_t pixels = std::uint64_t(*width) * *height;
        // The quarter rounds down, so the exact test is needed as well: a 2 x 3 image has 6 pixels
        // and needs 24 bytes, and 25 bytes pass the first test but fail the second.
        if (pixels > rgba->size() / 4 || rgba->size() != pixels * 4)
            return call.reply(
                Answer::failure(bad_arg(call, "rgba", "expected width x height x 4 bytes")));
        keep(call, DecodedImage{*width, *height, std::move(*rgba)});
    };
    g["from_bytes"] = [&backend](Invoke call) {
        auto bytes = bytes_arg(call, "bytes");
        if (!bytes) return call.reply(Answer::failure(bytes.error()));
        // Decoding takes time: off the main thread.
        start(decode_task(&backend, call, std::move(*bytes)), call);
    };
    g["from_path"] = [&backend](Invoke call) {
        auto path = text_arg(call, "path");
        if (!path) return call.reply(Answer::failure(path.error()));
        start(read_task(&backend, call, std::move(*path)), call);
    };
    g["rgba"] = with_image([](const DecodedImage& image) { return Answer::data(image.rgba); });
    g["size"] = with_image([](const DecodedImage& image) {
        return Answer::value({{"width", image.width}, {"height", image.height}});
    });
    return g;
}

}  // namespace dh::host::commands
