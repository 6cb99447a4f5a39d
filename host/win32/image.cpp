// Image decoding with the Windows Imaging Component: PNG, ICO, BMP, JPEG.

#include <wincodec.h>

#include "host/win32/win32.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

// Releases its pointer at the end of the scope. Instances stay local and are not copied, as a copy
// would release the same pointer twice.
template <typename T>
struct Com {
    T* p = nullptr;
    ~Com() {
        if (p != nullptr) p->Release();
    }
};

std::string failed(const char* step, HRESULT hr) {
    return std::string("the image could not be read (") + step + ": " + platform::hresult_text(hr) +
           ")";
}

}  // namespace

std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
    // Any thread: each brings its own apartment if it has none yet.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, for a thread already initialised this way, also counts as success and needs its own
    // CoUninitialize. A thread in a different apartment mode gives a failure: decoding goes on
    // there, with nothing to undo.
    const bool uninit = SUCCEEDED(com);
    // Generic because failures pass a std::unexpected and success passes the full result.
    auto done = [&](auto result) {
        if (uninit) CoUninitialize();
        return result;
    };
    DecodedImage image;
    {
        Com<IWICImagingFactory> factory;
        HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IWICImagingFactory, reinterpret_cast<void**>(&factory.p));
        if (FAILED(hr)) return done(std::unexpected(failed("factory", hr)));
        Com<IWICStream> stream;
        // The stream reads the caller's bytes in place without copying them, so the span must stay
        // valid until CopyPixels is done.
        if (FAILED(hr = factory.p->CreateStream(&stream.p)) ||
            FAILED(hr = stream.p->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                                       static_cast<DWORD>(bytes.size()))))
            return done(std::unexpected(failed("stream", hr)));
        Com<IWICBitmapDecoder> decoder;
        if (FAILED(hr = factory.p->CreateDecoderFromStream(
                       stream.p, nullptr, WICDecodeMetadataCacheOnDemand, &decoder.p)))
            return done(std::unexpected(failed("decoder", hr)));
        Com<IWICBitmapFrameDecode> frame;
        // Only the first frame is used, so an ICO with several sizes yields whichever comes first.
        if (FAILED(hr = decoder.p->GetFrame(0, &frame.p)))
            return done(std::unexpected(failed("frame", hr)));
        Com<IWICBitmapSource> rgba;
        if (FAILED(hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.p, &rgba.p)))
            return done(std::unexpected(failed("convert", hr)));
        UINT w = 0, h = 0;
        rgba.p->GetSize(&w, &h);
        image.width = w;
        image.height = h;
        // Four bytes a pixel, rows without padding: a 16 by 16 icon has a stride of 64 and takes
        // 1024 bytes.
        image.rgba.resize(std::size_t(w) * h * 4);
        if (FAILED(hr = rgba.p->CopyPixels(nullptr, w * 4, static_cast<UINT>(image.rgba.size()),
                                           image.rgba.data())))
            return done(std::unexpected(failed("pixels", hr)));
    }
    return done(std::expected<DecodedImage, std::string>(std::move(image)));
}

}  // namespace dh::host::win32
