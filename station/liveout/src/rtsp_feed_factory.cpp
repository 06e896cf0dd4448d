/*
 * Defines an RTSP media factory subclass that builds one bin per client. The bin holds an appsrc
 * feeding rtph264pay as pay0 and, when the feed has sound, a second appsrc branch ending in pay1.
 * Each bin carries an RtspViewer whose AppSrcSink is attached to the feed. The viewer is detached
 * when its media is unprepared or when the bin is finalized, whichever comes first; its detached
 * flag makes the second call do nothing. Once the media is prepared, the viewer is hooked to the
 * pipeline's rtpbin, so source activity refreshes its last-heard time, and RtspViewerBook keeps
 * weak references to all viewers.
 */
#include "rtsp_feed_factory.h"
#include "gst_chain.h"

#include <gst/app/gstappsrc.h>

namespace vantry::liveout {

namespace {

// The object-data key under which each media bin keeps its viewer.
constexpr const char* kViewerKey = "vantry-viewer";

// The factory instance owns this state and deletes it in its finalize.
struct FactoryState {
    std::shared_ptr<LiveFeed::Impl> feed;
    std::string path;
    LiveLimits limits;
    std::shared_ptr<RtspViewerBook> book;
};

// The sound branch for the feed's kind of sound, ending in the payloader "pay1"; null when the
// feed has none or an element is missing (the viewer then gets pictures only).
GstElement* addSoundBranch(GstBin* bin, FeedSoundKind kind, GstCaps* caps)
{
    if (kind == FeedSoundKind::None || !caps)
        return nullptr;
    GstElement* source = addElement(bin, "appsrc", "soundsrc");
    if (!source)
        return nullptr;
    AppSrcSink::configureSource(source, caps);
    int rate = 0;
    int channels = 0;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(structure, "rate", &rate);
    gst_structure_get_int(structure, "channels", &channels);
    // Example: A-law at rate 8000 with one channel gets the static payload type 8 (mu-law gets 0).
    // Any other rate or channel count gets the dynamic type 97.
    const bool plainG711 = rate == 8000 && channels == 1;
    bool linked = false;
    switch (kind) {
    case FeedSoundKind::Aac: {
        GstElement* pay = addElement(bin, "rtpmp4gpay", "pay1");
        if (pay)
            g_object_set(pay, "pt", 97u, nullptr);
        // linkChain fails on a null element, so a missing parser or payloader leaves the feed's
        // sound out.
        linked = linkChain({ source, addElement(bin, "aacparse"), pay });
        break;
    }
    case FeedSoundKind::Alaw:
    case FeedSoundKind::Mulaw: {
        GstElement* pay = addElement(bin, kind == FeedSoundKind::Alaw ? "rtppcmapay" : "rtppcmupay", "pay1");
        if (pay)
            g_object_set(pay, "pt", plainG711 ? (kind == FeedSoundKind::Alaw ? 8u : 0u) : 97u, nullptr);
        linked = linkChain({ source, pay });
        break;
    }
    case FeedSoundKind::Raw: {
        // Raw sound from a microphone: G.711 A-law at 8 kHz, which every player takes and
        // costs next to nothing to make.
        GstElement* filter = addElement(bin, "capsfilter");
        GstElement* pay = addElement(bin, "rtppcmapay", "pay1");
        if (filter) {
            // The filter makes audioconvert and audioresample produce 8 kHz mono, which the static
            // A-law payload type 8 assumes.
            plugins::GstCapsRef narrow(gst_caps_from_string("audio/x-raw,rate=8000,channels=1"));
            g_object_set(filter, "caps", narrow.get(), nullptr);
        }
        if (pay)
            g_object_set(pay, "pt", 8u, nullptr);
        linked = linkChain({ source, addElement(bin, "audioconvert"), addElement(bin, "audioresample"), filter,
                             addElement(bin, "alawenc"), pay });
        break;
    }
    case FeedSoundKind::None:
        break;
    }
    // Only the source is returned; gst-rtsp-server finds the payloader through its name pay1.
    return linked ? source : nullptr;
}

struct VantryFeedFactory {
    GstRTSPMediaFactory parent;
    FactoryState* state;
};

struct VantryFeedFactoryClass {
    GstRTSPMediaFactoryClass parentClass;
};

} // namespace

// G_DEFINE_TYPE produces vantry_feed_factory_get_type and the parent-class pointer used below, and
// it needs the class_init and init functions defined further down.
G_DEFINE_TYPE(VantryFeedFactory, vantry_feed_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

static void deleteViewer(gpointer data)
{
    // Destroy notify for the bin's viewer data; it runs when the bin is finalized.
    auto* viewer = static_cast<std::shared_ptr<RtspViewer>*>(data);
    (*viewer)->detach();
    delete viewer;
}

static GstElement* vantryFeedFactoryCreateElement(GstRTSPMediaFactory* factory, const GstRTSPUrl* /*url*/)
{
    FactoryState* state = reinterpret_cast<VantryFeedFactory*>(factory)->state;
    // state is null only between g_object_new and the moment makeFeedFactory fills it in.
    if (!state)
        return nullptr;
    GstBin* bin = GST_BIN(gst_bin_new(nullptr));
    GstElement* video = addElement(bin, "appsrc", "videosrc");
    GstElement* pay = addElement(bin, "rtph264pay", "pay0");
    // A failed bin is sunk and freed at once and no viewer is made, so the feed gains no sink.
    if (!video || !pay || !gst_element_link(video, pay)) {
        gst_object_unref(gst_object_ref_sink(bin));
        state->feed->log("RTSP: the pictures of " + state->feed->label() + " cannot be sent (an element is missing).");
        return nullptr;
    }
    AppSrcSink::configureSource(video, nullptr);
    // The camera's units go out as they came: no parameter sets added (they come before
    // every key frame in the stream, or once in front of a viewer's first one).
    g_object_set(pay, "pt", 96u, "config-interval", 0, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");

    CapsRef soundCaps = state->feed->soundCaps();
    // The sound branch uses the caps seen last, so a feed whose sound has not yet arrived gives
    // this viewer pictures only.
    GstElement* sound = addSoundBranch(bin, state->feed->soundKind(), soundCaps.get());

    auto viewer = std::make_shared<RtspViewer>();
    // The viewer is marked as heard from at creation, so it starts out counted as present.
    viewer->heardFrom();
    viewer->feed = state->feed;
    viewer->path = state->path;
    viewer->sink = std::make_shared<AppSrcSink>(video, sound, state->limits);
    std::weak_ptr<LiveFeed::Impl> weakFeed = state->feed;
    // told belongs to each viewer, so each player that falls behind is logged once, while every
    // call still asks for a key frame, which the feed spaces out.
    viewer->sink->setOnFellBehind([weakFeed, told = false]() mutable {
        auto feed = weakFeed.lock();
        if (!feed)
            return;
        if (!told)
            feed->log("RTSP: a player of " + feed->label() + " cannot keep up; it skips to the next key frame.");
        told = true;
        feed->requestKeyFrame();
    });
    // The heap shared_ptr keeps the viewer alive as long as the bin. deleteViewer detaches it and
    // frees the pointer when the bin is finalized.
    g_object_set_data_full(G_OBJECT(bin), kViewerKey, new std::shared_ptr<RtspViewer>(viewer), deleteViewer);
    state->book->add(viewer);
    // Attaching comes last, after the sink exists and the viewer is booked; attach also asks for a
    // key frame.
    state->feed->attach(viewer->sink);
    return GST_ELEMENT(bin);
}

static void onMediaUnprepared(GstRTSPMedia* media, gpointer /*data*/)
{
    plugins::GstObjectRef<GstElement> bin(gst_rtsp_media_get_element(media));
    if (!bin)
        return;
    // Detaching here stops the sink's deliveries as soon as the media is torn down. The later
    // deleteViewer call finds detached already set.
    if (auto* viewer = static_cast<std::shared_ptr<RtspViewer>*>(g_object_get_data(G_OBJECT(bin.get()), kViewerKey)))
        (*viewer)->detach();
}

// rtpbin calls this when a source is active; data is the heap shared_ptr made in onMediaPrepared.
static void onSsrcActive(GstElement*, guint, guint, gpointer data)
{
    (*static_cast<std::shared_ptr<RtspViewer>*>(data))->heardFrom();
}

// RTCP from the player, over UDP or interleaved in its TCP connection, reaches the media's
// rtpbin: each report counts as the player being there.
static void onMediaPrepared(GstRTSPMedia* media, gpointer /*data*/)
{
    std::shared_ptr<RtspViewer> viewer = viewerOfMedia(media);
    plugins::GstObjectRef<GstElement> bin(gst_rtsp_media_get_element(media));
    if (!viewer || !bin)
        return;
    plugins::GstObjectRef<GstObject> pipeline(gst_object_get_parent(GST_OBJECT(bin.get())));
    // The media bin's parent is the pipeline that gst-rtsp-server builds around it, and rtpbin
    // lives there.
    if (!pipeline || !GST_IS_BIN(pipeline.get()))
        return;
    GstIterator* elements = gst_bin_iterate_elements(GST_BIN(pipeline.get()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpbin") == 0) {
            // Each connection owns its own shared_ptr copy, which the closure notify deletes when
            // the handler goes away, so the viewer lives at least as long as the connection.
            g_signal_connect_data(
                element, "on-ssrc-active", G_CALLBACK(onSsrcActive), new std::shared_ptr<RtspViewer>(viewer),
                [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<RtspViewer>*>(data); }, GConnectFlags(0));
        }
        // Resetting the value drops the element reference the iterator put into it before the next
        // step.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

static void vantryFeedFactoryConfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media)
{
    // The parent's configure runs first, so the media is set up before these handlers are added.
    GST_RTSP_MEDIA_FACTORY_CLASS(vantry_feed_factory_parent_class)->configure(factory, media);
    // The viewer stops taking pictures as soon as its media is torn down, not only when the
    // pipeline is finally dropped.
    g_signal_connect(media, "unprepared", G_CALLBACK(onMediaUnprepared), nullptr);
    g_signal_connect(media, "prepared", G_CALLBACK(onMediaPrepared), nullptr);
}

static void vantryFeedFactoryFinalize(GObject* object)
{
    auto* self = reinterpret_cast<VantryFeedFactory*>(object);
    // Deleting the state releases the factory's references to the feed and the viewer book.
    delete self->state;
    self->state = nullptr;
    G_OBJECT_CLASS(vantry_feed_factory_parent_class)->finalize(object);
}

static void vantry_feed_factory_class_init(VantryFeedFactoryClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = vantryFeedFactoryFinalize;
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = vantryFeedFactoryCreateElement;
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->configure = vantryFeedFactoryConfigure;
}

static void vantry_feed_factory_init(VantryFeedFactory* self)
{
    self->state = nullptr;
}

std::shared_ptr<RtspViewer> viewerOfMedia(GstRTSPMedia* media)
{
    plugins::GstObjectRef<GstElement> bin(gst_rtsp_media_get_element(media));
    if (!bin)
        return nullptr;
    auto* viewer = static_cast<std::shared_ptr<RtspViewer>*>(g_object_get_data(G_OBJECT(bin.get()), kViewerKey));
    // Returns a new strong reference, or null when the media has no bin or the bin carries no
    // viewer.
    return viewer ? *viewer : nullptr;
}

int64_t steadyMilliseconds()
{
    // Milliseconds on the steady clock, the time base of expectViewer and lastInboundMs.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void RtspViewer::heardFrom()
{
    lastInboundMs.store(steadyMilliseconds());
}

void RtspViewer::detach()
{
    // exchange returns the old flag, so only the first of unprepare and bin finalize reaches the
    // feed.
    if (detached.exchange(true))
        return;
    feed->detach(sink.get());
}

void RtspViewerBook::add(const std::shared_ptr<RtspViewer>& viewer)
{
    std::lock_guard lock(mutex_);
    // Expired entries are pruned on each add, so the list does not keep growing with viewers long
    // gone.
    std::erase_if(viewers_, [](const auto& weak) { return weak.expired(); });
    viewers_.push_back(viewer);
}

std::vector<std::shared_ptr<RtspViewer>> RtspViewerBook::current()
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<RtspViewer>> result;
    for (const auto& weak : viewers_)
        if (auto viewer = weak.lock())
            result.push_back(std::move(viewer));
    return result;
}

GstRTSPMediaFactory* makeFeedFactory(const std::shared_ptr<LiveFeed::Impl>& feed, const std::string& path,
                                     const LiveLimits& limits, const std::shared_ptr<RtspViewerBook>& book)
{
    auto* factory = static_cast<VantryFeedFactory*>(g_object_new(vantry_feed_factory_get_type(), nullptr));
    factory->state = new FactoryState { feed, path, limits, book };
    GstRTSPMediaFactory* base = GST_RTSP_MEDIA_FACTORY(factory);
    // Not shared: each client gets its own media, and so its own bin, viewer and sink.
    gst_rtsp_media_factory_set_shared(base, FALSE);
    // Suspend mode NONE keeps the media as it is between requests. stop-on-disconnect ends the
    // media when its client's connection drops.
    gst_rtsp_media_factory_set_suspend_mode(base, GST_RTSP_SUSPEND_MODE_NONE);
    gst_rtsp_media_factory_set_stop_on_disconnect(base, TRUE);
    gst_rtsp_media_factory_set_eos_shutdown(base, FALSE);
    gst_rtsp_media_factory_set_latency(base, 0);
    return base;
}

} // namespace vantry::liveout
