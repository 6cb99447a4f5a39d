// Image decoding with gdk-pixbuf: PNG, ICO, BMP, JPEG and what else its
// loaders read.

#include "host/gtk/gtk.hpp"

namespace dh::host::gtk {

// Feeds the whole byte span to a pixbuf loader in one go and copies the result out as tightly
// packed RGBA rows. A failed write, a failed close or a loader without a picture ends in an error
// text, and each exit releases the loader.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    if (!ok) {
        std::string why = error != nullptr ? error->message : "the image could not be read";
        g_clear_error(&error);
        gdk_pixbuf_loader_close(loader, nullptr);  // after a failed write
        g_object_unref(loader);
        return std::unexpected(why);
    }
    GdkPixbuf* read = gdk_pixbuf_loader_get_pixbuf(loader);
    if (read == nullptr) {
        g_object_unref(loader);
        return std::unexpected(std::string("the image could not be read"));
    }
    // The loader owns what it returned; this makes a separate four-channel pixbuf, so the loader
    // can go. FALSE turns no colour transparent.
    GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(read, FALSE, 0, 0, 0);
    g_object_unref(loader);
    DecodedImage image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.rgba.reserve(std::size_t(image.width) * image.height * 4);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Rows may be padded, so they are copied singly: a width of 3 takes 12 bytes per row,
        // whatever the stride.
        const guchar* row = pixels + std::size_t(y) * static_cast<std::size_t>(stride);
        image.rgba.insert(image.rgba.end(), row, row + std::size_t(image.width) * 4);
    }
    g_object_unref(pixbuf);
    return image;
}

}  // namespace dh::host::gtk
