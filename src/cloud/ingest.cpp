/*
 * Sends audio and transcript requests to the cloud and turns the answers into optional JSON. An
 * upload first asks presign, whose answer decides the path: a finished or queued result ends it,
 * an "oss" answer leads to a direct PUT followed by ingest-oss, and otherwise one multipart
 * request carries the file. Polling, the pool check and the verification sample take a single
 * request each. The entry points test the configuration before building a request, and an empty
 * result stands for failure.
 */
#include "cloud/ingest.h"

#include <stdexcept>

#include "cloud/client.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::cloud {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.cloud_ingest");
    return l;
}

// Both values are needed, so with either one empty the entry points return nothing before they
// touch the network.
bool configured() { return !effective_endpoint().empty() && !stored_token().empty(); }

// Leaves `base` and `auth` at their defaults, which suits calls to the cloud's own API; the
// storage PUT in upload_audio overrides both.
CloudCall authed(const std::string& method, const std::string& path, std::chrono::milliseconds timeout) {
    CloudCall c;
    c.method = method;
    c.path = path;
    c.timeout = timeout;
    c.version_header = true;
    return c;
}

// Presign and multipart both turn a 402 into this value, so the caller sees the same answer
// whichever path refused the upload.
json quota_exceeded() { return json{{"status", "quota_exceeded"}}; }

net::MultipartPart field(const std::string& name, const std::string& value) {
    net::MultipartPart p;
    p.name = name;
    p.data = value;
    return p;
}

// Sends the metadata and the file in one request. A 402 comes back as a value the caller can act
// on, while a 401, other statuses and a network error give nothing and differ only in the log.
std::optional<json> multipart_ingest(const fs::path& audio, const std::string& platform, const std::string& item_id,
                                     const std::string& video_url, const std::string& title,
                                     std::optional<int64_t> duration_sec, const std::string& language,
                                     std::chrono::seconds timeout) {
    CloudCall c = authed("POST", "/api/v1/audio/ingest", timeout);
    c.parts = {field("platform", platform), field("platform_item_id", item_id), field("video_url", video_url),
               field("title", title), field("language", language)};
    // An unknown duration is left out of the form here, whereas the presign body sends it as 0.
    if (duration_sec) c.parts.push_back(field("duration_sec", std::to_string(*duration_sec)));
    net::MultipartPart file;
    file.name = "audio";
    file.file = audio;
    // Just the last path component is sent: /tmp/a/b.mp3 goes out as b.mp3.
    file.filename = audio.filename().string();
    file.content_type = "audio/mpeg";
    c.parts.push_back(std::move(file));
    CloudAnswer a = call(c);
    if (!a.answered()) {
        log()->error("cloud ingest network error: {}", a.error);
        return std::nullopt;
    }
    if (a.status == 200 || a.status == 202) {
        auto j = a.json();
        if (!j) log()->error("cloud ingest answer is not JSON: {}", a.body_head(200));
        return j;
    }
    if (a.status == 402) {
        log()->warn("cloud ingest: insufficient balance (HTTP 402)");
        return quota_exceeded();
    }
    if (a.status == 401) {
        log()->error("cloud ingest: invalid token (HTTP 401)");
        return std::nullopt;
    }
    log()->error("cloud ingest HTTP {}: {}", a.status, a.body_head(200));
    return std::nullopt;
}

}  // namespace

std::optional<json> upload_audio(const fs::path& audio_path, const std::string& platform,
                                 const std::string& platform_item_id, const std::string& video_url,
                                 const std::string& title, std::optional<int64_t> duration_sec,
                                 const std::string& language, std::chrono::seconds timeout) {
    if (!configured()) {
        log()->warn("cloud_endpoint / cloud_token not configured; skipping upload");
        return std::nullopt;
    }
    std::error_code ec;
    // The error_code overload makes a failed lookup read as false instead of throwing; a directory
    // is refused here too.
    if (!fs::is_regular_file(audio_path, ec)) {
        log()->error("audio file missing: {}", audio_path.string());
        return std::nullopt;
    }
    CloudCall presign = authed("POST", "/api/v1/audio/presign", std::chrono::seconds(30));
    ordered_json body;
    body["platform"] = platform;
    body["platform_item_id"] = platform_item_id;
    body["duration_sec"] = duration_sec.value_or(0);
    body["language"] = language;
    presign.json = body;
    CloudAnswer p = call(presign);
    // A presign that gets no answer is not final: control leaves this chain and reaches the
    // multipart request at the end.
    if (!p.answered()) {
        log()->warn("presign network error (fallback to multipart): {}", p.error);
    } else if (p.status == 402) {
        log()->warn("cloud ingest: insufficient quota (HTTP 402)");
        return quota_exceeded();
    } else if (p.status == 200) {
        auto j = p.json_object();
        if (!j) throw std::runtime_error("presign answer is not a JSON object");
        // A missing mode reads as empty text. Like a mode not listed below, it matches none of the
        // branches and goes on to multipart.
        const std::string mode = j->value("mode", "");
        // A finished result is handed over whole, since it carries the transcript; a queued one is
        // reduced to its status.
        if (mode == "done") return j;
        if (mode == "queued") return json{{"status", "queued"}};
        if (mode == "oss") {
            const std::string url = j->value("upload_url", "");
            const std::string key = j->value("oss_key", "");
            if (url.empty() || key.empty()) throw std::runtime_error("presign answer lacks upload_url or oss_key");
            CloudCall put;
            put.method = "PUT";
            // The presigned address is complete and carries its own permission, so it is used as
            // it stands and the cloud sign-in is switched off for the storage host.
            put.base = Base::absolute;
            put.path = url;
            put.auth = false;
            put.upload_file = audio_path;
            // This request carries the whole file and so gets the caller's timeout; the small JSON
            // calls before and after it have a fixed 30 seconds.
            put.timeout = timeout;
            CloudAnswer u = call(put);
            // From here on a failure ends the upload with nothing; there is no return to multipart
            // once the direct upload has been tried.
            if (!u.answered()) {
                log()->error("OSS upload network error: {}", u.error);
                return std::nullopt;
            }
            if (u.status != 200 && u.status != 201) {
                log()->error("OSS upload HTTP {}: {}", u.status, u.body_head(200));
                return std::nullopt;
            }
            // Must follow a successful PUT: it names the stored object by its key instead of
            // sending the audio again.
            CloudCall ingest = authed("POST", "/api/v1/audio/ingest-oss", std::chrono::seconds(30));
            ordered_json ib;
            ib["platform"] = platform;
            ib["platform_item_id"] = platform_item_id;
            ib["oss_key"] = key;
            ingest.json = ib;
            CloudAnswer i = call(ingest);
            if (!i.answered()) {
                log()->error("ingest-oss network error: {}", i.error);
                return std::nullopt;
            }
            if (i.status == 200 || i.status == 202) {
                auto ij = i.json();
                if (!ij) throw std::runtime_error("ingest-oss answer is not JSON");
                return ij;
            }
            log()->error("ingest-oss HTTP {}: {}", i.status, i.body_head(200));
            return std::nullopt;
        }
    }
    // Reached when presign gave no answer, a status other than 200 or 402, or an unlisted mode.
    // The title and video address are sent on this path only.
    return multipart_ingest(audio_path, platform, platform_item_id, video_url, title, duration_sec, language, timeout);
}

std::optional<json> poll_result(const std::string& platform, const std::string& /*account_id*/,
                                const std::string& external_id, std::chrono::seconds timeout) {
    if (!configured()) return std::nullopt;
    CloudCall c = authed("GET", "/api/v1/audio/result", timeout);
    c.query = {{"platform", platform}, {"external_id", external_id}};
    CloudAnswer a = call(c);
    // No answer and a non-200 status look alike to the caller; the log line tells them apart by
    // printing either the status or the network error.
    if (!a.answered() || a.status != 200) {
        log()->warn("poll_result {}/{}: {}", platform, external_id,
                    a.answered() ? "HTTP " + std::to_string(a.status) : a.error);
        return std::nullopt;
    }
    return a.json_object();
}

std::optional<json> check_transcript(const std::string& platform, const std::string& account_id,
                                     const std::string& external_id, std::chrono::seconds timeout) {
    if (!configured()) return std::nullopt;
    CloudCall c = authed("POST", "/api/client/transcript-check", timeout);
    ordered_json one;
    one["platform"] = platform;
    one["account_id"] = account_id;
    one["external_id"] = external_id;
    // The endpoint takes a list of items, so the single question is wrapped in a one-element array
    // and its answer is read back from index 0.
    c.json = ordered_json{{"items", ordered_json::array({one})}};
    CloudAnswer a = call(c);
    if (!a.answered() || a.status != 200) {
        log()->warn("transcript-check {}/{}: {}", platform, external_id,
                    a.answered() ? "HTTP " + std::to_string(a.status) : a.error);
        return std::nullopt;
    }
    auto j = a.json();
    // The array and emptiness tests must come before index 0 is read, and the object test
    // guarantees callers a record with named fields.
    if (!j || !j->is_array() || j->empty() || !(*j)[0].is_object()) return std::nullopt;
    return (*j)[0];
}

std::optional<json> contribute_verify(const std::string& platform, const std::string& external_id,
                                      const fs::path& sample_path, const std::string& transcript_text,
                                      const std::string& language, std::chrono::seconds timeout) {
    if (!configured()) return std::nullopt;
    std::error_code ec;
    // Trimming serves the test alone: a transcript of spaces and newlines counts as blank, but an
    // accepted one is sent with its whitespace intact.
    if (!fs::is_regular_file(sample_path, ec) || util::trim(transcript_text).empty()) return std::nullopt;
    CloudCall c = authed("POST", "/api/v1/audio/contribute-verify", timeout);
    net::MultipartPart file;
    file.name = "sample";
    file.file = sample_path;
    // A fixed name is sent, so the local file's name stays out of the request.
    file.filename = "sample.mp3";
    file.content_type = "audio/mpeg";
    c.parts.push_back(std::move(file));
    c.parts.push_back(field("platform", platform));
    c.parts.push_back(field("platform_item_id", external_id));
    c.parts.push_back(field("transcript_text", transcript_text));
    c.parts.push_back(field("language", language));
    CloudAnswer a = call(c);
    if (!a.answered()) {
        log()->warn("contribute-verify network error: {}", a.error);
        return std::nullopt;
    }
    if (a.status != 200 && a.status != 202) {
        log()->warn("contribute-verify HTTP {}: {}", a.status, a.body_head(150));
        return std::nullopt;
    }
    return a.json_object();
}

}  // namespace tarnwicket::cloud
