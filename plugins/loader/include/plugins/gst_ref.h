// Owns one GStreamer reference and drops it when it goes, so that no exit path of a function
// has to remember the unref. Move-only; the release function is part of the type.
#pragma once

#include <gst/gst.h>

#include <utility>

namespace vantry::plugins {

template <class T, auto Release> class GstRef {
public:
    GstRef() = default;
    // Takes over a reference the caller owns (a "transfer full" return value).
    explicit GstRef(T* owned) noexcept
        : ptr_(owned)
    {
    }
    ~GstRef() { reset(); }
    GstRef(GstRef&& other) noexcept
        : ptr_(other.release())
    {
    }
    GstRef& operator=(GstRef&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    GstRef(const GstRef&) = delete;
    GstRef& operator=(const GstRef&) = delete;

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Gives the reference up to a caller that takes it over.
    T* release() noexcept { return std::exchange(ptr_, nullptr); }
    void reset(T* owned = nullptr) noexcept
    {
        if (T* old = std::exchange(ptr_, owned))
            Release(old);
    }

private:
    T* ptr_ = nullptr;
};

template <class T> using GstObjectRef = GstRef<T, gst_object_unref>;
using GstCapsRef = GstRef<GstCaps, gst_caps_unref>;
using GstSampleRef = GstRef<GstSample, gst_sample_unref>;
using GstMessageRef = GstRef<GstMessage, gst_message_unref>;
using GstFeatureList = GstRef<GList, gst_plugin_feature_list_free>;
using GCharRef = GstRef<gchar, g_free>;

} // namespace vantry::plugins
