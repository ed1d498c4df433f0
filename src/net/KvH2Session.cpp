/*
 * Wraps an nghttp2 client session so that requests go in through submit() and their results come
 * out as handler calls, with the caller moving the bytes. receive() feeds nghttp2, whose callbacks
 * find the Stream record by id and pass heads, body pieces and endings to its handler;
 * takeOutput() and sent() drain what nghttp2 wants to send. A record is made by submit(), counted
 * as queued until its HEADERS go out and as active until the stream closes, and is freed in
 * streamClosed, in frameNotSent or by the destructor. Ending a stream and freeing its record are
 * separate steps: _end() silences the handler first, while nghttp2 may still refer to the record.
 */
#include "net/KvH2Session.h"

#include <nghttp2/nghttp2.h>
#include <string.h>

#include <algorithm>

namespace QZ_HTTP {

namespace {

// A piece of nghttp2's output at least this long is handed out where nghttp2 wrote it
// (a DATA frame of a body); shorter ones (HEADERS, SETTINGS, WINDOW_UPDATE) are gathered
// so that a burst of small frames leaves in one write.
const size_t kDirectPiece = 4096;
// Small frames gathered before they are handed out.
const size_t kGatherLimit = 64 * 1024;

// Request fields that belong to an HTTP/1 connection and that HTTP/2 forbids.
char const* const kConnectionFields[] = {"connection", "keep-alive", "proxy-connection",
                                         "transfer-encoding", "upgrade"};

// Changes ASCII letters only, whatever the locale, so bytes above 127 pass unchanged.
std::string lowerCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Strips spaces and tabs, the white space HTTP allows around a field value; CR and LF stay in, so
// that the value check in submit() still sees them. A blank string gives an empty one.
std::string trimmed(std::string const& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The lower-case tokens of a comma-separated list.
std::vector<std::string> tokens(std::string const& list) {
    std::vector<std::string> out;
    size_t start = 0;
    // The bound includes size() so that the last piece, which has no comma after it, is handled
    // too. For "a, B" the passes start at 0 and 2 and give "a" and "b"; start is then 5 and the
    // loop ends. Empty pieces, as in "a,,b" or an empty list, add nothing.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string t = lowerCase(trimmed(list.substr(start, comma - start)));
        if (!t.empty()) out.push_back(t);
        start = comma + 1;
    }
    return out;
}

// Copies nothing: the result points into name and value, which must stay alive and unmoved until
// nghttp2 has taken the fields. The const_casts only suit nghttp2's struct.
nghttp2_nv field(std::string const& name, std::string const& value) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
    nv.namelen = name.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
    nv.valuelen = value.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    return nv;
}

}  // namespace

// What the session keeps of one submitted stream, from submit until nghttp2 forgets the
// stream (or never opens it).
struct KvH2Session::Stream {
    int32_t id = 0;
    // Null once the stream has ended or was cancelled, which is what keeps a later event from
    // reaching the caller.
    KvH2StreamHandler* handler = nullptr;
    KvH2BodySource* body = nullptr;
    bool opened = false;      // its HEADERS went out
    bool done = false;        // the handler has heard onEnd or onAbort (or it was cancelled)
    bool localEnded = false;  // our END_STREAM went out
    bool peerReset = false;   // the peer's RST_STREAM arrived
    int status = 0;           // the final status; 0 before the final head
    int blockStatus = 0;      // :status of the head being read
    int interim = 0;          // 1xx heads so far
    size_t headBytes = 0;     // of the head being read
    // While it is set, later heads and data of the stream are ignored; streamClosed then gives it
    // to the handler, ahead of any reason derived from the close code.
    int abort = 0;            // a reason found before nghttp2 closes the stream
    KvH2Fields fields;        // of the head being read
};

// nghttp2's callbacks, with the session as user data.
struct KvH2Callbacks {
    static KvH2Session* self(void* user) { return static_cast<KvH2Session*>(user); }

    // Runs before the fields of each header block, so that an interim head, the final head and the
    // trailer each start empty and have the size limit to themselves. The zeroed blockStatus is
    // also how frameReceived tells a trailer from a head.
    static int beginHeaders(nghttp2_session*, nghttp2_frame const* frame, void* user) {
        KvH2Session::Stream* s = self(user)->_stream(frame->hd.stream_id);
        if (s == nullptr) return 0;
        s->fields.clear();
        s->headBytes = 0;
        s->blockStatus = 0;
        return 0;
    }

    static int header(nghttp2_session*, nghttp2_frame const* frame, uint8_t const* name,
                      size_t nameLength, uint8_t const* value, size_t valueLength, uint8_t,
                      void* user) {
        KvH2Session::Stream* s = self(user)->_stream(frame->hd.stream_id);
        if (s == nullptr || s->done || s->abort != 0) return 0;
        // Counted before anything is stored, so a head never holds more than the limit. A field
        // "server: abc" adds 6 + 3 + 32 = 41.
        s->headBytes += nameLength + valueLength + 32;
        if (s->headBytes > KvH2Session::kMaxHeadSize) {
            s->abort = KvH2StreamHandler::HeadTooLarge;
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
        }
        char const* n = reinterpret_cast<char const*>(name);
        char const* v = reinterpret_cast<char const*>(value);
        if (nameLength == 7 && memcmp(n, ":status", 7) == 0) {
            // nghttp2 has checked that it is three digits.
            s->blockStatus =
                valueLength == 3 ? (v[0] - '0') * 100 + (v[1] - '0') * 10 + v[2] - '0' : 0;
        } else if (nameLength > 0 && n[0] != ':') {
            s->fields.push_back(KvH2Field{std::string(n, nameLength), std::string(v, valueLength)});
        }
        return 0;
    }

    // Called when a frame is complete: a head's fields have then all passed through header() and a
    // DATA frame's bytes through dataChunk(), so an END_STREAM seen here really comes last.
    static int frameReceived(nghttp2_session* session, nghttp2_frame const* frame, void* user) {
        KvH2Session* h2 = self(user);
        switch (frame->hd.type) {
            case NGHTTP2_SETTINGS:
                // An ACK only confirms our own settings and says nothing of the peer's limits.
                if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) h2->m_peerSettings = true;
                return 0;
            case NGHTTP2_GOAWAY:
                // Recorded before nghttp2 closes the streams above the last id, so that
                // streamClosed can tell those the peer never processed.
                h2->m_goAway = true;
                h2->m_lastStreamId = frame->goaway.last_stream_id;
                h2->m_goAwayError = frame->goaway.error_code;
                return 0;
            case NGHTTP2_RST_STREAM:
                // Noted here because streamClosed gets only a code, which does not tell whether
                // the peer or our side reset the stream.
                if (KvH2Session::Stream* s = h2->_stream(frame->hd.stream_id)) s->peerReset = true;
                return 0;
            case NGHTTP2_HEADERS:
            case NGHTTP2_DATA:
                break;
            default:
                return 0;
        }
        KvH2Session::Stream* s = h2->_stream(frame->hd.stream_id);
        // A stream being reset for a reason of ours hears nothing more.
        if (s == nullptr || s->done || s->abort != 0) return 0;
        // With a final status already known, a further HEADERS frame is the trailer and skips this
        // branch.
        if (frame->hd.type == NGHTTP2_HEADERS && s->status == 0) {
            // nghttp2 takes any three digits ("051"); a status is 100 at least.
            if (s->blockStatus < 100) {
                s->abort = KvH2StreamHandler::Malformed;
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id,
                                          NGHTTP2_PROTOCOL_ERROR);
                return 0;
            }
            // The count goes up first: the 32nd interim head is still passed on, the 33rd resets
            // the stream.
            if (s->blockStatus < 200 && ++s->interim > KvH2Session::kMaxInterimHeads) {
                s->abort = KvH2StreamHandler::TooManyInterim;
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id,
                                          NGHTTP2_ENHANCE_YOUR_CALM);
                return 0;
            }
            // Stored before the handler is called. An interim status leaves it 0, so the next
            // HEADERS frame is again read as a head.
            if (s->blockStatus >= 200) s->status = s->blockStatus;
            s->handler->onHead(s->id, s->blockStatus, s->fields);
            if (s->done) return 0;  // cancelled from onHead
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            // A HEADERS frame ending the stream after the final head is the trailer.
            bool const trailer = frame->hd.type == NGHTTP2_HEADERS && s->blockStatus == 0;
            KvH2Fields none;
            h2->_end(s, 0, 0, trailer ? s->fields : none);
            // The response is whole while the request body still goes: it is not wanted.
            if (!s->localEnded)
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        }
        return 0;
    }

    static int dataChunk(nghttp2_session* session, uint8_t, int32_t id, uint8_t const* data,
                         size_t length, void* user) {
        KvH2Session::Stream* s = self(user)->_stream(id);
        if (s == nullptr || s->done || s->abort != 0) {
            // Automatic window updates are off, so bytes dropped without this would shrink the
            // connection's window for every other stream.
            nghttp2_session_consume(session, id, length);  // nobody takes these
            return 0;
        }
        s->handler->onData(id, reinterpret_cast<char const*>(data), length);
        return 0;
    }

    // The last event of a stream: it settles the reason if the handler has not heard one yet, then
    // frees the record. A null record means the stream was already dropped, as in frameNotSent.
    static int streamClosed(nghttp2_session*, int32_t id, uint32_t code, void* user) {
        KvH2Session* h2 = self(user);
        KvH2Session::Stream* s = h2->_stream(id);
        if (s == nullptr) return 0;
        // Lowered before the handler is called, so that activeStreams() read from the handler no
        // longer counts this stream.
        if (s->opened) --h2->m_active;
        if (!s->done) {
            // The tests run from the most specific reason to the least. With a GOAWAY naming last
            // stream 5, stream 7 ends as Refused, or as Http11Required if the GOAWAY carried that
            // code. A stream the peer reset with CANCEL matches none of them and stays Reset.
            int why = KvH2StreamHandler::Reset;
            if (s->abort != 0)
                why = s->abort;
            else if (code == NGHTTP2_HTTP_1_1_REQUIRED)
                why = KvH2StreamHandler::Http11Required;
            else if (h2->m_goAway && id > h2->m_lastStreamId)
                why = h2->m_goAwayError == NGHTTP2_HTTP_1_1_REQUIRED
                          ? KvH2StreamHandler::Http11Required
                          : KvH2StreamHandler::Refused;
            else if (code == NGHTTP2_REFUSED_STREAM)
                why = KvH2StreamHandler::Refused;
            else if (!s->peerReset && code != NGHTTP2_NO_ERROR)
                why = KvH2StreamHandler::Malformed;  // nghttp2 reset it for us
            h2->_end(s, why, code, KvH2Fields());
        }
        // Erased by id after the handler call: the handler may have submitted a new stream, which
        // adds to the map but leaves this record where it is.
        h2->m_streams.erase(id);
        delete s;
        return 0;
    }

    static int frameSent(nghttp2_session*, nghttp2_frame const* frame, void* user) {
        KvH2Session* h2 = self(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            // A GOAWAY with NO_ERROR is the one from shutdown() and lets open streams finish; one
            // with an error code means nghttp2 gave up the connection. nghttp2's last message is
            // preferred as the text because it says more than the name of the code.
            if (frame->goaway.error_code != NGHTTP2_NO_ERROR && !h2->m_failed)
                h2->_fail(frame->goaway.error_code,
                          h2->m_lastLibError.empty()
                              ? nghttp2_http2_strerror(frame->goaway.error_code)
                              : h2->m_lastLibError);
            return 0;
        }
        KvH2Session::Stream* s = h2->_stream(frame->hd.stream_id);
        if (s == nullptr) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
            !s->opened) {
            // The stream moves from queued to active here and not in submit(), since nghttp2 may
            // hold its HEADERS back. From now on a session failure is reported to it as
            // SessionFailed and no longer as Refused.
            s->opened = true;
            ++h2->m_active;
            --h2->m_queued;
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            s->localEnded = true;
        return 0;
    }

    // A request's HEADERS that could not go (a GOAWAY came, the stream was cancelled
    // first, the session ended): the peer never saw the stream.
    static int frameNotSent(nghttp2_session*, nghttp2_frame const* frame, int, void* user) {
        KvH2Session* h2 = self(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        KvH2Session::Stream* s = h2->_stream(frame->hd.stream_id);
        if (s == nullptr || s->opened) return 0;
        // Undoes the count from submit(); the stream never became active, so m_active is left
        // alone.
        --h2->m_queued;
        int why = h2->m_goAway && h2->m_goAwayError == NGHTTP2_HTTP_1_1_REQUIRED
                      ? KvH2StreamHandler::Http11Required
                      : KvH2StreamHandler::Refused;
        h2->_end(s, why, 0, KvH2Fields());
        // Freed here, so a close that nghttp2 reports afterwards for this id finds no record.
        h2->m_streams.erase(s->id);
        delete s;
        return 0;
    }

    static int error(nghttp2_session*, int, char const* message, size_t length, void* user) {
        self(user)->m_lastLibError.assign(message, length);
        return 0;
    }

    static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
        KvH2Session::Stream* s = static_cast<KvH2Session::Stream*>(source->ptr);
        // The body source may be gone once the stream has ended, so it is not touched. resume()
        // also ignores ended streams, and the deferral lasts until the reset.
        if (s->done) return NGHTTP2_ERR_DEFERRED;  // its reset is on the way
        bool last = false;
        long n = s->body->read(reinterpret_cast<char*>(buf), length, last);
        // Anything below Failed, or a count larger than the buffer, is treated as a failure too,
        // since nghttp2 would otherwise be told of bytes that were never written. The max keeps a
        // negative n from turning into a huge size_t.
        if (n == KvH2BodySource::Failed || n < KvH2BodySource::Failed ||
            static_cast<size_t>(std::max(n, 0L)) > length) {
            s->abort = KvH2StreamHandler::BodyFailed;
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
        }
        // Zero bytes without last counts as Deferred, so the source has to be followed by resume()
        // in that case as well.
        if (n == KvH2BodySource::Deferred || (n == 0 && !last)) return NGHTTP2_ERR_DEFERRED;
        if (last) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return n;
    }
};

KvH2Session::KvH2Session()
    : m_session(nullptr),
      m_bufferSent(0),
      m_direct(nullptr),
      m_directLength(0),
      m_peerSettings(false),
      m_active(0),
      m_queued(0),
      m_goAway(false),
      m_lastStreamId(0),
      m_goAwayError(0),
      m_shutdown(false),
      m_inputEnded(false),
      m_failed(false),
      m_error(NoError) {
    // Each step runs only if those before it succeeded, and result carries the first error to the
    // end. The callbacks and the option are needed only while the session is created and are freed
    // on both paths.
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
    int result = nghttp2_session_callbacks_new(&callbacks);
    if (result == 0) result = nghttp2_option_new(&option);
    if (result == 0) {
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                                KvH2Callbacks::beginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, KvH2Callbacks::header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                             KvH2Callbacks::frameReceived);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                                  KvH2Callbacks::dataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                               KvH2Callbacks::streamClosed);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, KvH2Callbacks::frameSent);
        nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks,
                                                                 KvH2Callbacks::frameNotSent);
        nghttp2_session_callbacks_set_error_callback2(callbacks, KvH2Callbacks::error);
        // The window comes back as the caller takes the bytes (consumed), not on arrival.
        nghttp2_option_set_no_auto_window_update(option, 1);
        result = nghttp2_session_client_new2(&m_session, callbacks, this, option);
    }
    if (result == 0) {
        nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindowSize)}};
        result = nghttp2_submit_settings(m_session, NGHTTP2_FLAG_NONE, settings,
                                         sizeof(settings) / sizeof(settings[0]));
    }
    if (result == 0)
        result =
            nghttp2_session_set_local_window_size(m_session, NGHTTP2_FLAG_NONE, 0, kWindowSize);
    if (option) nghttp2_option_del(option);
    if (callbacks) nghttp2_session_callbacks_del(callbacks);
    if (result != 0) {
        // A constructor cannot return the error, so the session starts out failed: submit() then
        // gives NotAllowed and receive() an error, neither using m_session.
        m_failed = true;
        m_error = InternalError;
        m_errorText = nghttp2_strerror(result);
    }
}

KvH2Session::~KvH2Session() {
    // The session goes first because its body providers point to the Stream records freed next.
    if (m_session) nghttp2_session_del(m_session);
    for (auto& entry : m_streams) delete entry.second;
}

KvH2Session::Stream* KvH2Session::_stream(int32_t id) const {
    auto it = m_streams.find(id);
    return it == m_streams.end() ? nullptr : it->second;
}

// The one way to onEnd and onAbort. done and handler are changed before the call, so a handler
// that cancels its own stream from inside it, or a close that follows, cannot cause a second
// report.
void KvH2Session::_end(Stream* s, int abort, uint32_t code, KvH2Fields const& trailers) {
    if (s->done) return;
    s->done = true;
    KvH2StreamHandler* handler = s->handler;
    s->handler = nullptr;
    if (handler == nullptr) return;
    if (abort == 0)
        handler->onEnd(s->id, trailers);
    else
        handler->onAbort(s->id, static_cast<KvH2StreamHandler::Abort>(abort), code);
}

void KvH2Session::_fail(uint32_t code, std::string const& text) {
    // The first failure wins: the code and text from frameSent are not overwritten by a later,
    // more general one.
    if (m_failed) return;
    // Set before the streams are ended, so that a handler that submits again from onAbort gets
    // NotAllowed.
    m_failed = true;
    m_error = code;
    m_errorText = text;
    _endAll(code);
}

void KvH2Session::_endAll(uint32_t code) {
    // A handler may submit or cancel from its call: walk a copy of the ids.
    std::vector<int32_t> ids;
    for (auto const& entry : m_streams) ids.push_back(entry.first);
    for (int32_t id : ids) {
        // Looked up again for each id, because a handler called earlier in the walk may have
        // changed the streams.
        Stream* s = _stream(id);
        if (s == nullptr || s->done) continue;
        _end(s, s->opened ? KvH2StreamHandler::SessionFailed : KvH2StreamHandler::Refused, code,
             KvH2Fields());
    }
}

int32_t KvH2Session::submit(char const* method, char const* scheme, char const* authority,
                            char const* path, KvH2Fields const& fields, KvH2BodySource* body,
                            KvH2StreamHandler* handler) {
    if (m_failed || m_shutdown || m_inputEnded || m_session == nullptr ||
        !nghttp2_session_check_request_allowed(m_session))
        return NotAllowed;
    // This first pass only collects, since a Connection line may name a field that stands before
    // it: with "X-A: 1" and then "Connection: close, X-A", both lines are dropped in the second
    // pass.
    std::vector<std::string> dropped(std::begin(kConnectionFields), std::end(kConnectionFields));
    std::string host = authority ? authority : "";
    for (KvH2Field const& f : fields) {
        std::string const name = lowerCase(f.name);
        if (name == "connection") {
            for (std::string const& t : tokens(f.value)) dropped.push_back(t);
        } else if (name == "host") {
            // Of several Host lines the last one counts. Host itself is not sent on, as :authority
            // carries it.
            host = trimmed(f.value);
        }
    }
    // The names and values live here while nghttp2 copies them.
    std::vector<std::pair<std::string, std::string>> lines;
    // The four pseudo-headers must come before all other fields in HTTP/2, and the check below
    // relies on their being indexes 0 to 3.
    lines.emplace_back(":method", method ? method : "GET");
    lines.emplace_back(":scheme", scheme ? scheme : "https");
    lines.emplace_back(":authority", host);
    lines.emplace_back(":path", path && *path ? path : "/");
    for (KvH2Field const& f : fields) {
        std::string name = lowerCase(f.name);
        if (name == "host" || std::find(dropped.begin(), dropped.end(), name) != dropped.end())
            continue;
        std::string value = trimmed(f.value);
        if (name == "te") {
            std::vector<std::string> t = tokens(value);
            // "trailers" is the only value HTTP/2 allows for TE, so "gzip, trailers" goes out as
            // "trailers" and "gzip" alone drops the line.
            if (std::find(t.begin(), t.end(), "trailers") == t.end()) continue;
            value = "trailers";
        }
        lines.emplace_back(name, value);
    }
    // Built after lines is complete: the entries point into its strings, and a growing vector
    // could move them.
    std::vector<nghttp2_nv> nva;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string const& name = lines[i].first;
        std::string const& value = lines[i].second;
        // Pseudo-header names are ours; the rest must be lower-case tokens.
        bool const nameOk =
            i < 4 ||
            nghttp2_check_header_name(reinterpret_cast<uint8_t const*>(name.data()), name.size());
        if (!nameOk || !nghttp2_check_header_value(reinterpret_cast<uint8_t const*>(value.data()),
                                                   value.size()))
            return BadField;
        nva.push_back(field(name, value));
    }
    Stream* s = new Stream();
    s->handler = handler;
    s->body = body;
    nghttp2_data_provider provider;
    // The provider itself is a local that nghttp2 copies; what has to outlive this call is the
    // Stream it points to.
    provider.source.ptr = s;
    provider.read_callback = KvH2Callbacks::readBody;
    int32_t id = nghttp2_submit_request(m_session, nullptr, nva.data(), nva.size(),
                                        body ? &provider : nullptr, s);
    if (id < 0) {
        // nghttp2 did not take the request, so the record is still ours alone; the caller learns
        // of it from the return value and not through its handler.
        delete s;
        return id == NGHTTP2_ERR_NOMEM ? NoMemory : NotAllowed;
    }
    s->id = id;
    // nghttp2_submit_request only queues the HEADERS, so the record is in the map before a
    // callback can look for its id.
    m_streams[id] = s;
    ++m_queued;
    return id;
}

void KvH2Session::resume(int32_t stream) {
    Stream* s = _stream(stream);
    if (s != nullptr && !s->done && s->body != nullptr)
        nghttp2_session_resume_data(m_session, stream);
}

void KvH2Session::consumed(int32_t stream, size_t n) {
    // After the stream has closed this still gives the connection its window back.
    if (n > 0 && m_session != nullptr) nghttp2_session_consume(m_session, stream, n);
}

void KvH2Session::cancel(int32_t stream) {
    Stream* s = _stream(stream);
    if (s == nullptr) return;
    // A response whole before its request body went out leaves the stream open on our
    // side (its body deferred for good): the reset frees the peer's stream.
    if (s->done && (s->localEnded || s->peerReset)) return;
    // Marked as ended without calling the handler. The record remains until the stream closes or
    // its HEADERS are dropped.
    s->done = true;
    s->handler = nullptr;
    // A stream whose HEADERS still wait is dropped before they go (frameNotSent).
    nghttp2_submit_rst_stream(m_session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

void KvH2Session::shutdown() {
    if (m_failed || m_shutdown || m_session == nullptr) return;
    // Stops submit() at once, before the GOAWAY has gone out.
    m_shutdown = true;
    nghttp2_submit_goaway(m_session, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(m_session), NGHTTP2_NO_ERROR,
                          nullptr, 0);
}

int KvH2Session::receive(char const* data, size_t length) {
    // Also covers a constructor that failed, where m_session may be null.
    if (m_failed) return NGHTTP2_ERR_INVALID_STATE;
    if (m_inputEnded) return NGHTTP2_ERR_EOF;
    ssize_t r = nghttp2_session_mem_recv(m_session, reinterpret_cast<uint8_t const*>(data), length);
    if (r < 0) {
        _fail(r == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_INTERNAL_ERROR,
              nghttp2_strerror(static_cast<int>(r)));
        return static_cast<int>(r);
    }
    // mem_recv returns success even when the peer broke the protocol, as nghttp2 then only queues
    // a GOAWAY; this call turns that into a failure the caller sees right away.
    _checkTerminated();
    return m_failed ? NGHTTP2_ERR_INVALID_STATE : 0;
}

// nghttp2 reports a connection error only by queueing its GOAWAY, after which it allows
// no new request. The GOAWAY is taken out at once: sending it makes the failure known
// (frameSent), with its code.
void KvH2Session::_checkTerminated() {
    // A forbidden request proves an error only if nothing else explains it: a GOAWAY from either
    // side or used-up stream ids forbid requests as well. After a GOAWAY, an error shows later,
    // when frameSent sees the one with its code leave.
    if (m_failed || m_goAway || m_shutdown || nghttp2_session_check_request_allowed(m_session) ||
        nghttp2_session_get_next_stream_id(m_session) > 0x7fffffffu)
        return;
    // The next mem_send may reuse the memory m_direct points to, so its unsent rest is copied
    // behind the unsent rest of m_buffer. The bytes keep their order, as a frame cut short would
    // ruin the connection's framing.
    if (m_direct != nullptr) {
        m_buffer.erase(0, m_bufferSent);
        m_bufferSent = 0;
        m_buffer.append(reinterpret_cast<char const*>(m_direct), m_directLength);
        m_direct = nullptr;
        m_directLength = 0;
    }
    for (;;) {
        uint8_t const* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(m_session, &p);
        if (n <= 0) break;
        m_buffer.append(reinterpret_cast<char const*>(p), static_cast<size_t>(n));
    }
    // Does nothing if frameSent has already recorded the GOAWAY's own code; otherwise this more
    // general one stands.
    _fail(ProtocolError,
          m_lastLibError.empty() ? "the peer broke the HTTP/2 protocol" : m_lastLibError);
}

void KvH2Session::endOfInput() {
    if (m_inputEnded) return;
    // Set before the streams are ended, so that a submit() from a handler is refused. m_failed
    // stays false: the end of input alone is not a failure of the session.
    m_inputEnded = true;
    // Nothing more can go either.
    m_buffer.clear();
    m_bufferSent = 0;
    m_direct = nullptr;
    m_directLength = 0;
    _endAll(NoError);
}

bool KvH2Session::wantsRead() const {
    return !m_inputEnded && m_session != nullptr && !m_failed &&
           nghttp2_session_want_read(m_session);
}

bool KvH2Session::wantsWrite() const {
    // Unlike wantsRead(), this does not look at m_failed: after a failure the GOAWAY that tells
    // the peer why still has to go out.
    if (m_inputEnded || m_session == nullptr) return false;
    return m_bufferSent < m_buffer.size() || m_direct != nullptr ||
           nghttp2_session_want_write(m_session);
}

void KvH2Session::_fill() {
    // Asks nghttp2 for more only when all earlier output is gone, which keeps both the bytes'
    // order and the piece at m_direct intact.
    if (m_bufferSent < m_buffer.size() || m_direct != nullptr || m_inputEnded ||
        m_session == nullptr)
        return;
    m_buffer.clear();
    m_bufferSent = 0;
    // Tested before each piece, and gathered pieces are shorter than 4096 bytes, so the buffer can
    // pass the limit by less than one such piece: 65535 + 4095 = 69630 bytes at most.
    while (m_buffer.size() < kGatherLimit) {
        uint8_t const* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(m_session, &p);
        if (n < 0) {
            _fail(NGHTTP2_INTERNAL_ERROR, nghttp2_strerror(static_cast<int>(n)));
            break;
        }
        if (n == 0) break;
        if (static_cast<size_t>(n) >= kDirectPiece) {
            // Kept where it is: valid until the next mem_send, which waits until it is sent.
            m_direct = p;
            m_directLength = static_cast<size_t>(n);
            // Ends the round with small frames possibly in m_buffer. Those were produced first and
            // are handed out first; takeOutput() shows this piece once they are sent.
            break;
        }
        m_buffer.append(reinterpret_cast<char const*>(p), static_cast<size_t>(n));
    }
}

// Shows one contiguous piece per call, so a return value does not mean that this is all there is;
// wantsWrite() tells. Filling can run nghttp2's callbacks, and with them handlers, before it
// returns.
size_t KvH2Session::takeOutput(char const*& data) {
    _fill();
    if (m_bufferSent < m_buffer.size()) {
        data = m_buffer.data() + m_bufferSent;
        return m_buffer.size() - m_bufferSent;
    }
    data = reinterpret_cast<char const*>(m_direct);
    return m_direct != nullptr ? m_directLength : 0;
}

void KvH2Session::sent(size_t n) {
    if (m_bufferSent < m_buffer.size()) {
        // Clamped, so a count that is too large cannot run past the end or spill into the piece at
        // m_direct. With 100 bytes gathered, sent(30) makes the next takeOutput() show the
        // remaining 70.
        m_bufferSent += std::min(n, m_buffer.size() - m_bufferSent);
        return;
    }
    if (m_direct == nullptr) return;
    n = std::min(n, m_directLength);
    m_direct += n;
    m_directLength -= n;
    // Null marks the piece as used up, which lets _fill() call mem_send again.
    if (m_directLength == 0) m_direct = nullptr;
}

uint32_t KvH2Session::maxConcurrentStreams() const {
    return m_session ? nghttp2_session_get_remote_settings(m_session,
                                                           NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS)
                     : 0;
}

}  // namespace QZ_HTTP
