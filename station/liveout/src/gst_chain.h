#pragma once

#include <gst/gst.h>

#include <initializer_list>

namespace vantry::liveout {

// An element made and put into the bin at once; null when its plugin is missing.
inline GstElement* addElement(GstBin* bin, const char* factory, const char* name = nullptr)
{
    GstElement* made = gst_element_factory_make(factory, name);
    if (made)
        gst_bin_add(bin, made);
    return made;
}

// Links the elements in order; false when one is missing or two do not fit.
inline bool linkChain(std::initializer_list<GstElement*> chain)
{
    GstElement* previous = nullptr;
    for (GstElement* current : chain) {
        if (!current)
            return false;
        if (previous && !gst_element_link(previous, current))
            return false;
        previous = current;
    }
    return true;
}

} // namespace vantry::liveout
