#include "stream/ZvStream.h"

#include <cstring>

#include "base/dprintf.h"
#include "stream/FileDesc.h"
#include "stream/XdrWords.h"

ZvStream::ZvStream() : xdrs_(nullptr) {}
ZvStream::~ZvStream() = default;

void ZvStream::copySettings(const ZvStream& from) {
    route_flag = from.route_flag;
    updateMode = from.updateMode;
    locateOverride = from.locateOverride;
    deleteOverride = from.deleteOverride;
    peer_version = from.peer_version;
    peer_authenticated = from.peer_authenticated;
    peer_uid = from.peer_uid;
    peer_gid = from.peer_gid;
}

// A 64-bit value as XDR hyper (high word first): straight in the buffer when it has
// room, else by xdr_u_longlong_t.
int ZvStream::routeHyper(void* v) {
    const xdr_op op = xdrs_->x_op;
    if (op == XDR_ENCODE || op == XDR_DECODE) {
        if (char* p = reinterpret_cast<char*>(XDR_INLINE(xdrs_, 8))) {
            uint64_t x;
            if (op == XDR_ENCODE) {
                std::memcpy(&x, v, 8);
                x = __builtin_bswap64(x);
                std::memcpy(p, &x, 8);
            } else {
                std::memcpy(&x, p, 8);
                x = __builtin_bswap64(x);
                std::memcpy(v, &x, 8);
            }
            return 1;
        }
    }
    u_quad_t q;
    std::memcpy(&q, v, 8);
    if (!xdr_u_longlong_t(xdrs_, &q)) return 0;
    std::memcpy(v, &q, 8);
    return 1;
}

int ZvStream::route(long long& v) { return routeHyper(&v); }

int ZvStream::route(long& v) {
    static_assert(sizeof(long) == 8);
    return routeHyper(&v);
}

int ZvStream::route(unsigned long long& v) { return routeHyper(&v); }

namespace {
// XDR pads opaque data to a multiple of 4. The padding is read here with the data
// (chunk sizes are multiples of 4 but for the last, as on the encoding side): left to
// xdr_opaque, it goes into one static buffer of the library that every decoding
// thread writes at once. chunk has room for n rounded up to 4.
int readPadded(XDR* x, char* chunk, u_int n) { return xdr_opaque(x, chunk, (n + 3) & ~3u); }
}  // namespace

int ZvStream::route(string& s) {
    if (encoding()) {
        u_int n = static_cast<u_int>(s.size());
        // Length, text and zero padding in one piece when the buffer has room.
        const u_int padded = (n + 3) & ~3u;
        if (n <= 4096) {
            if (char* p = reinterpret_cast<char*>(XDR_INLINE(xdrs_, 4 + padded))) {
                uint32_t be = __builtin_bswap32(n);
                std::memcpy(p, &be, 4);
                if (n) std::memcpy(p + 4, s.c_str(), n);
                for (u_int k = n; k < padded; ++k) p[4 + k] = 0;
                return 1;
            }
        }
        if (!route(n)) return 0;
        return n == 0 ? 1 : xdr_opaque(xdrs_, const_cast<char*>(s.c_str()), n);
    }
    if (decoding()) {
        u_int n = 0;
        if (!route(n)) return 0;
        if (n > ZV_MAX_WIRE_STRING) return 0;
        if (n == 0) {
            s.clear();
            return 1;
        }
        // A short text that the buffer holds whole, padding included, is copied once.
        if (n <= 4096) {
            if (const char* p = reinterpret_cast<const char*>(XDR_INLINE(xdrs_, (n + 3) & ~3u))) {
                s.reserve(n);
                std::memcpy(s.mutable_data(), p, n);
                s.set_length(n);
                return 1;
            }
        }
        // Read in bounded chunks so a forged length cannot force a large allocation
        // before the bytes exist.
        string out;
        u_int left = n;
        char chunk[4096];
        while (left > 0) {
            u_int k = left < sizeof chunk ? left : static_cast<u_int>(sizeof chunk);
            if (!readPadded(xdrs_, chunk, k)) return 0;
            out.append(chunk, k);
            left -= k;
        }
        s = std::move(out);
        return 1;
    }
    return 1;
}

int ZvStream::routeBytes(std::vector<char>& b) {
    if (encoding()) {
        u_int n = static_cast<u_int>(b.size());
        if (!route(n)) return 0;
        return n == 0 ? 1 : xdr_opaque(xdrs_, b.data(), n);
    }
    if (decoding()) {
        u_int n = 0;
        if (!route(n) || n > ZV_MAX_WIRE_STRING) return 0;
        b.clear();
        // Straight into the vector, grown as the bytes arrive so that a forged length
        // cannot force a large allocation before they exist. The steps are multiples
        // of 4 but the last, so the padding is read once, at the end.
        constexpr u_int kStep = 65536;
        u_int left = n;
        while (left > 0) {
            u_int k = left < kStep ? left : kStep;
            // The padding too, into the vector (see readPadded), then cut off.
            const u_int padded = (k + 3) & ~3u;
            size_t at = b.size();
            b.resize(at + padded);
            if (!xdr_opaque(xdrs_, b.data() + at, padded)) return 0;
            b.resize(at + k);
            left -= k;
        }
        return 1;
    }
    return 1;
}

namespace {
inline void wordsToXdr(char* xdr, const char* words, size_t n) { zv::swapWords32(xdr, words, n); }
}  // namespace

int ZvStream::routeWords(void* words, int n) {
    const bool enc = encoding();
    if (!enc && !decoding()) return 1;
    if (n <= 0) return 1;
    char* p = static_cast<char*>(words);
    const u_int bytes = 4u * static_cast<u_int>(n);
    // A memory stream with room takes the whole run in its buffer.
    if (char* buf = reinterpret_cast<char*>(XDR_INLINE(xdrs_, bytes))) {
        if (enc)
            wordsToXdr(buf, p, static_cast<size_t>(n));
        else
            wordsToXdr(p, buf, static_cast<size_t>(n));
        return 1;
    }
    // Otherwise (a record stream, whose buffer is smaller) each chunk is swapped
    // straight between the words and the buffer when the buffer holds it, else it
    // goes through the stream's own bulk copy, which sends or refills the buffer as
    // needed: decoded in place, encoded through a small swapped copy.
    constexpr int kChunk = 256;
    alignas(32) char chunk[4 * kChunk];
    for (int i = 0; i < n; i += kChunk) {
        const int k = n - i < kChunk ? n - i : kChunk;
        const u_int len = 4u * static_cast<u_int>(k);
        char* w = p + 4 * i;
        if (char* buf = reinterpret_cast<char*>(XDR_INLINE(xdrs_, len))) {
            if (enc)
                wordsToXdr(buf, w, static_cast<size_t>(k));
            else
                wordsToXdr(w, buf, static_cast<size_t>(k));
            continue;
        }
        if (enc) {
            wordsToXdr(chunk, w, static_cast<size_t>(k));
            if (!XDR_PUTBYTES(xdrs_, chunk, len)) return 0;
        } else {
            if (!XDR_GETBYTES(xdrs_, w, len)) return 0;
            wordsToXdr(w, w, static_cast<size_t>(k));
        }
    }
    return 1;
}

int ZvStream::readRecordRest(std::vector<char>& out, size_t max) {
    if (!decoding()) return 0;
    clearReadFailure();
    // Whole runs from the record buffer while it holds them (a run never crosses a
    // fragment); at a buffer or fragment boundary one word through the stream's own
    // copy, which refills the buffer and reads the next fragment's mark. That copy
    // fails cleanly at the end of the last fragment, leaving the record read.
    constexpr u_int kRun = 4096;
    u_int run = kRun;
    for (;;) {
        if (const char* p = reinterpret_cast<const char*>(XDR_INLINE(xdrs_, run))) {
            if (out.size() + run > max) return 0;
            out.insert(out.end(), p, p + run);
            continue;
        }
        if (run > 4) {
            run /= 2;
            continue;
        }
        char w[4];
        if (!XDR_GETBYTES(xdrs_, w, 4)) return readFailed() ? 0 : 1;
        if (out.size() + 4 > max) return 0;
        out.insert(out.end(), w, w + 4);
        run = kRun;
    }
}

bool_t ZvStream::endofrecord(bool_t) { return TRUE; }
bool_t ZvStream::skiprecord() { return TRUE; }

// ---- NetStream

NetStream::NetStream() { std::memset(&xdr_storage_, 0, sizeof xdr_storage_); }

NetStream::~NetStream() {
    if (created_) xdr_destroy(&xdr_storage_);
}

void NetStream::create(unsigned sendsz, unsigned recvsz) {
    xdrrec_create(&xdr_storage_, sendsz, recvsz, this, &NetStream::readit, &NetStream::writeit);
    xdrs_ = &xdr_storage_;
    xdrs_->x_op = XDR_ENCODE;
    created_ = true;
}

int NetStream::readit(void* h, void* buf, int len) {
    auto* self = static_cast<NetStream*>(h);
    int n = self->readBytes(static_cast<char*>(buf), len);
    if (n <= 0) self->read_failed_ = true;
    return n <= 0 ? -1 : n;
}

int NetStream::writeit(void* h, void* buf, int len) {
    auto* self = static_cast<NetStream*>(h);
    if (self->gathering_) {
        const char* b = static_cast<const char*>(buf);
        self->gathered_.insert(self->gathered_.end(), b, b + len);
        return len;
    }
    int n = self->writeBytes(static_cast<const char*>(buf), len);
    return n < 0 ? -1 : n;
}

bool NetStream::gatherWrites(bool on, size_t expect) {
    gathering_ = on;
    if (on && expect) gathered_.reserve(gathered_.size() + expect + expect / 512 + 64);
    if (on || gathered_.empty()) return true;
    const int len = static_cast<int>(gathered_.size());
    const bool ok = writeBytes(gathered_.data(), len) == len;
    gathered_.clear();
    return ok;
}

bool_t NetStream::endofrecord(bool_t now) {
    bool_t r = xdrrec_endofrecord(xdrs_, now);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return r;
}

bool_t NetStream::skiprecord() {
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    return xdrrec_skiprecord(xdrs_);
}

int NetStream::eof() { return xdrrec_eof(xdrs_) ? 1 : 0; }

// ---- NetRecordStream

NetRecordStream::NetRecordStream(FileDesc* fd, bool own, unsigned sendsz, unsigned recvsz)
    : fd_(fd), own_(own) {
    create(sendsz, recvsz);
}

NetRecordStream::~NetRecordStream() {
    if (own_) delete fd_;
}

int NetRecordStream::get_fd() { return fd_ ? fd_->get_fd() : -1; }

void NetRecordStream::dropFileDesc() {
    if (own_) delete fd_;
    fd_ = nullptr;
}

int NetRecordStream::readBytes(char* buf, int len) {
    if (!fd_) return -1;
    if (read_cap_ > 0 && len > read_cap_) len = read_cap_;
    ssize_t n = fd_->read(buf, static_cast<size_t>(len), read_timeout_ms_);
    return n <= 0 ? -1 : static_cast<int>(n);
}

int NetRecordStream::writeBytes(const char* buf, int len) {
    if (!fd_) return -1;
    return fd_->write(buf, static_cast<size_t>(len)) == len ? len : -1;
}

// ---- MemoryRecordStream

MemoryRecordStream::MemoryRecordStream() { create(); }

MemoryRecordStream::MemoryRecordStream(const char* bytes, size_t len) : buf_(bytes, bytes + len) {
    create();
    decode();
}

MemoryRecordStream::~MemoryRecordStream() = default;

int MemoryRecordStream::readBytes(char* buf, int len) {
    size_t left = buf_.size() - rpos_;
    if (left == 0) return -1;
    size_t n = static_cast<size_t>(len) < left ? static_cast<size_t>(len) : left;
    std::memcpy(buf, buf_.data() + rpos_, n);
    rpos_ += n;
    return static_cast<int>(n);
}

int MemoryRecordStream::writeBytes(const char* buf, int len) {
    buf_.insert(buf_.end(), buf, buf + len);
    return len;
}

// ---- XdrMemStream

XdrMemStream::XdrMemStream(size_t cap) : own_(new char[cap ? cap : 1]), data_(own_.get()) {
    xdrmem_create(&xdr_storage_, data_, static_cast<u_int>(cap), XDR_ENCODE);
    xdrs_ = &xdr_storage_;
}

XdrMemStream::XdrMemStream(const char* bytes, size_t len) : own_(new char[len + 1]), data_(own_.get()) {
    if (len) std::memcpy(data_, bytes, len);
    data_[len] = '\0';
    xdrmem_create(&xdr_storage_, data_, static_cast<u_int>(len), XDR_DECODE);
    xdrs_ = &xdr_storage_;
}

XdrMemStream::XdrMemStream(const char* bytes, size_t len, Borrowed) : data_(const_cast<char*>(bytes)) {
    // Decoding only reads the buffer.
    xdrmem_create(&xdr_storage_, data_, static_cast<u_int>(len), XDR_DECODE);
    xdrs_ = &xdr_storage_;
}

XdrMemStream::~XdrMemStream() { xdr_destroy(&xdr_storage_); }

size_t XdrMemStream::position() const { return xdr_getpos(const_cast<XDR*>(&xdr_storage_)); }
