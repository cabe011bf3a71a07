#pragma once

// GStreamer's decoders for a kind of pictures taken out of its choosing
// while a value lives, as on a machine that lacks them.

#include <gst/gst.h>

#include <QList>

#include <utility>

namespace veltrano::testing
{

class DecodersTakenOut
{
public:
    explicit DecodersTakenOut(const char *caps)
    {
        gst_init(nullptr, nullptr);
        GList *all =
            gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER, GST_RANK_NONE);
        GstCaps *kind = gst_caps_from_string(caps);
        GList *fitting = gst_element_factory_list_filter(all, kind, GST_PAD_SINK, FALSE);
        for (GList *item = fitting; item; item = item->next) {
            auto *factory = GST_PLUGIN_FEATURE(item->data);
            m_ranks << std::pair{GST_PLUGIN_FEATURE(gst_object_ref(factory)),
                                 gst_plugin_feature_get_rank(factory)};
            gst_plugin_feature_set_rank(factory, GST_RANK_NONE);
        }
        gst_plugin_feature_list_free(fitting);
        gst_plugin_feature_list_free(all);
        gst_caps_unref(kind);
    }
    ~DecodersTakenOut()
    {
        for (const auto &[factory, rank] : m_ranks) {
            gst_plugin_feature_set_rank(factory, rank);
            gst_object_unref(factory);
        }
    }
    DecodersTakenOut(const DecodersTakenOut &) = delete;
    DecodersTakenOut &operator=(const DecodersTakenOut &) = delete;
    qsizetype count() const { return m_ranks.size(); }

private:
    QList<std::pair<GstPluginFeature *, guint>> m_ranks;
};

// A hardware decoder of H.264 as a Raspberry Pi 4 has one (its class says
// "Hardware"), of a rank above FFmpeg's: FFmpeg's decoder inside a bin, so
// that it decodes here. Registered once for the process, at the rank no
// decoder is chosen at; HardwareStandIn's life is when it is chosen.
struct StandInDecoder {
    GstBin parent;
};
struct StandInDecoderClass {
    GstBinClass parent;
};

inline constexpr const char *standInName = "standinv4l2h264dec";

// NOLINTBEGIN: GObject's type macros
G_DEFINE_TYPE(StandInDecoder, stand_in_decoder, GST_TYPE_BIN)
// NOLINTEND

inline void stand_in_decoder_class_init(StandInDecoderClass *type)
{
    GstElementClass *element = GST_ELEMENT_CLASS(type);
    gst_element_class_add_pad_template(element,
                                       gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                            gst_caps_from_string("video/x-h264")));
    gst_element_class_add_pad_template(element,
                                       gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                            gst_caps_from_string("video/x-raw")));
    gst_element_class_set_static_metadata(
        element, "A stand-in for a Raspberry Pi's decoder", "Codec/Decoder/Video/Hardware",
        "FFmpeg's H.264 decoder under another name", "Veltrano's tests");
}

inline void stand_in_decoder_init(StandInDecoder *self)
{
    GstElement *inner = gst_element_factory_make("avdec_h264", nullptr);
    gst_bin_add(GST_BIN(self), inner);
    for (const char *name : {"sink", "src"}) {
        GstPad *pad = gst_element_get_static_pad(inner, name);
        gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new(name, pad));
        gst_object_unref(pad);
    }
}

class HardwareStandIn
{
public:
    HardwareStandIn()
    {
        gst_init(nullptr, nullptr);
        static const bool registered =
            gst_element_register(nullptr, standInName, GST_RANK_NONE, stand_in_decoder_get_type());
        m_factory = gst_element_factory_find(standInName);
        if (registered && m_factory)
            gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(m_factory), GST_RANK_PRIMARY + 100);
    }
    ~HardwareStandIn()
    {
        if (m_factory) {
            gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(m_factory), GST_RANK_NONE);
            gst_object_unref(m_factory);
        }
    }
    HardwareStandIn(const HardwareStandIn &) = delete;
    HardwareStandIn &operator=(const HardwareStandIn &) = delete;
    bool there() const { return m_factory != nullptr; }

private:
    GstElementFactory *m_factory = nullptr;
};

} // namespace veltrano::testing
