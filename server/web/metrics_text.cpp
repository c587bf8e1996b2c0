/*
 * Turns a RelayStatus snapshot into the two monitoring texts, a JSON line for health checks and
 * the Prometheus exposition format. Both functions only read the struct and build a string.
 * PrometheusText appends one metric after another through Metric, which writes a complete metric,
 * and Sample, which adds a labelled value under a heading written just before.
 */
#include "web/metrics_text.h"

namespace {

// Writes the HELP and TYPE lines and then the value, as in "ostavel_viewers 3". It suits metrics
// with a single value; calling it twice for one name would repeat the headings, which the format
// allows once per name.
void Metric(std::string& out, const char* name, const char* type, const char* help, uint64_t value,
            const char* labels = "") {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           name + labels + " " + std::to_string(value) + "\n";
}

// Adds only the value line, for a metric split by a label. The HELP and TYPE lines must already be
// in out, and the samples of one name must follow each other without another metric in between.
void Sample(std::string& out, const char* name, const char* labels, uint64_t value) {
    out += std::string(name) + labels + " " + std::to_string(value) + "\n";
}

// Casting a negative count straight to unsigned would report a huge number: -1 would become
// 18446744073709551615. It is shown as 0 instead.
uint64_t NonNegative(int64_t value) {
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

}  // namespace

// The node and nats fields appear only in a cluster, so a relay on its own is always "ok". Uptime
// is cut to whole seconds: 1999 ms gives 1.
std::string HealthJson(const RelayStatus& status) {
    // A node without NATS still serves its own cameras: degraded, not down.
    const bool degraded = status.cluster && !status.natsConnected;
    const std::string cluster =
        status.cluster ? ",\"node\":\"" + status.node + "\",\"nats\":\"" +
                             (status.natsConnected ? "connected" : "disconnected") + "\""
                       : std::string();
    return std::string("{\"status\":\"") + (degraded ? "degraded" : "ok") + "\"" + cluster +
           ",\"uptimeSeconds\":" + std::to_string(status.uptimeMs / 1000) +
           ",\"camerasOnline\":" + std::to_string(status.camerasOnline) +
           ",\"viewers\":" + std::to_string(NonNegative(status.liveViewers)) +
           ",\"mailsQueued\":" + std::to_string(status.mailsQueued) + "}\n";
}

// The order of the calls is the order of the output. Names ending in _total are counters, meant to
// be read as rates; the gauges show the state at the moment of the snapshot.
std::string PrometheusText(const RelayStatus& status) {
    std::string out;
    Metric(out, "ostavel_uptime_seconds", "gauge", "Seconds since the relay started.",
           NonNegative(status.uptimeMs / 1000));
    Metric(out, "ostavel_cameras_online", "gauge", "Cameras logged in now.", status.camerasOnline);
    Metric(out, "ostavel_viewers", "gauge", "Browsers watching a live picture now.",
           NonNegative(status.liveViewers));
    Metric(out, "ostavel_web_connections", "gauge", "Open browser connections.",
           NonNegative(status.webConnections));
    Metric(out, "ostavel_live_decoders", "gauge", "Cameras whose stream is decoded for browsers.",
           status.liveFeeds);
    Metric(out, "ostavel_pictures_received_total", "counter", "Whole pictures the cameras sent.",
           status.picturesReceived);
    Metric(out, "ostavel_pictures_relayed_total", "counter",
           "Pictures sent to browsers, one per browser.", status.picturesRelayed);
    Metric(out, "ostavel_pictures_dropped_total", "counter",
           "Pictures a slow browser missed because a newer one replaced them.",
           status.picturesDropped);
    Metric(out, "ostavel_hd_cameras", "gauge", "Cameras whose HD connection is attached here.",
           status.hdCameras);
    Metric(out, "ostavel_hd_feeds", "gauge", "Cameras watched in HD by browsers here.",
           status.hdFeeds);
    Metric(out, "ostavel_hd_decoders", "gauge",
           "Cameras whose HD frames are decoded for browsers that take JPEGs.", status.hdDecoders);
    Metric(out, "ostavel_hd_frames_received_total", "counter", "HD frames the cameras sent.",
           status.hdFramesReceived);
    Metric(out, "ostavel_hd_frames_relayed_total", "counter",
           "HD frames (or JPEGs made of them) sent to browsers, one per browser.",
           status.hdFramesRelayed);
    Metric(out, "ostavel_hd_frames_dropped_total", "counter",
           "HD frames a slow browser or the decoder missed (dropped up to the next keyframe).",
           status.hdFramesDropped);
    Metric(out, "ostavel_hd_jpegs_made_total", "counter",
           "JPEGs made of HD frames for browsers without a video decoder.", status.hdJpegsMade);
    Metric(out, "ostavel_mails_queued", "gauge", "Mails waiting to be sent.", status.mailsQueued);
    Metric(out, "ostavel_mails_sent_total", "counter", "Mails sent.", status.mailsSent);
    Metric(out, "ostavel_mails_failed_total", "counter", "Mail send attempts that failed.",
           status.mailsFailed);
    // One metric with a reason label, so that the three causes can be summed or shown apart.
    // ostavel_mails_failed_total stays separate because it counts attempts, not mails.
    out +=
        "# HELP ostavel_mails_dropped_total Mails that will not be sent, by reason.\n"
        "# TYPE ostavel_mails_dropped_total counter\n";
    Sample(out, "ostavel_mails_dropped_total", "{reason=\"refused\"}", status.mailsRefused);
    Sample(out, "ostavel_mails_dropped_total", "{reason=\"expired\"}", status.mailsExpired);
    Sample(out, "ostavel_mails_dropped_total", "{reason=\"memory\"}",
           status.mailsDroppedFromMemory);
    Metric(out, "ostavel_web_logins_failed_total", "counter",
           "Viewer logins refused (wrong password, unknown camera, locked out).",
           status.loginsFailed);
    // Left out for a relay that is not in a cluster, where a 0 would look like a lost connection.
    if (status.cluster) {
        Metric(out, "ostavel_nats_connected", "gauge",
               "1 while this relay node is connected to NATS.", status.natsConnected ? 1 : 0);
    }
    // Both byte counters use the same side values, so received and sent traffic can be compared
    // per side.
    out +=
        "# HELP ostavel_received_bytes_total Bytes received, by side.\n"
        "# TYPE ostavel_received_bytes_total counter\n";
    Sample(out, "ostavel_received_bytes_total", "{side=\"camera\"}", status.cameraBytesIn);
    Sample(out, "ostavel_received_bytes_total", "{side=\"web\"}", status.webBytesIn);
    out +=
        "# HELP ostavel_sent_bytes_total Bytes sent, by side.\n"
        "# TYPE ostavel_sent_bytes_total counter\n";
    Sample(out, "ostavel_sent_bytes_total", "{side=\"camera\"}", status.cameraBytesOut);
    Sample(out, "ostavel_sent_bytes_total", "{side=\"web\"}", status.webBytesOut);
    return out;
}
