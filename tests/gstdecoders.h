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

} // namespace veltrano::testing
