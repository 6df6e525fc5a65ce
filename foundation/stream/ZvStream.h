// Record streams over XDR. ZvStream carries the XDR handle, the route word and the
// list update mode with its two overrides while objects are routed; NetStream is a
// record-marked XDR stream (end of record, skip record) over a byte transport;
// NetRecordStream runs it over a FileDesc (socket, pipe, file) and MemoryRecordStream
// over a memory buffer. A stream is used by one thread at a time.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/version.h"
#include "base/zvstring.h"

class Element;
class GenericVector;
class FileDesc;

// The in-buffer fast paths of the primitives swap bytes as a little-endian host must.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "ZvStream assumes a little-endian host");

// Bounds on what a decoder accepts from a peer.
constexpr uint32_t ZV_MAX_WIRE_STRING = 16u << 20;

// A memory buffer (pointer and size).
struct datum {
    char* dptr;
    int dsize;
};

class ZvStream {
public:
    ZvStream();
    virtual ~ZvStream();
    ZvStream(const ZvStream&) = delete;
    ZvStream& operator=(const ZvStream&) = delete;

    XDR* xdr() { return xdrs_; }
    // 0 encode, 1 decode, 2 free.
    int direction() const { return xdrs_ ? static_cast<int>(xdrs_->x_op) : 0; }
    bool encoding() const { return direction() == XDR_ENCODE; }
    bool decoding() const { return direction() == XDR_DECODE; }
    void encode() { xdrs_->x_op = XDR_ENCODE; }
    void decode() { xdrs_->x_op = XDR_DECODE; }

    // Primitives: 1 on success, 0 on failure, in either direction.
    int route(int& v) { return routeWord(&v); }
    int route(unsigned& v) { return routeWord(&v); }
    int route(long long& v);
    int route(long& v);
    int route(unsigned long long& v);
    int route(double& v) { return xdr_double(xdrs_, &v); }
    int route(float& v) { return xdr_float(xdrs_, &v); }
    int route(string& s);
    // Opaque bytes with a length (bounded like strings on decode).
    int routeBytes(std::vector<char>& b);
    // An element in the element form (type, then value). Decoding fills the
    // existing element in place; a null element travels as type 0. Both are
    // defined with the elements (route/Element.cpp), above this layer.
    int route(Element* const& e);
    int route(GenericVector& v);
    // n 32-bit words (int or unsigned), each as an XDR int, in bulk: the bytes on
    // the stream are those of n xdr_int calls, on memory and record streams alike.
    // 1 success, 0 on failure (when decoding, the words are then unspecified).
    int routeWords(void* words, int n);

    // Decoding: the rest of the current input record, as it came, appended to out
    // (the record marks left out). 1 at the record's end; 0 when the transport
    // failed first or the rest is longer than max bytes.
    int readRecordRest(std::vector<char>& out, size_t max);

    virtual bool_t endofrecord(bool_t now = TRUE);
    virtual bool_t skiprecord();
    virtual int get_fd() { return -1; }
    virtual void post_ready() {}

    // Route word: sender type << 28 | receiver type << 24 | command.
    uint32_t route_flag = 0;
    uint32_t routeFlag() const { return route_flag; }
    void setRouteFlag(uint32_t w) { route_flag = w; }
    // List update mode: 0 clear, 1 merge, 2 update existing only.
    int updateMode = 1;
    // 2 = unset; 0 or 1 is sent in place of a list's own flag.
    int locateOverride = 2;
    int deleteOverride = 2;

    // Protocol version of the peer, as recorded for this stream by its frame (0 = unknown).
    int peer_version = 0;
    // Authenticated identity of the peer, set by the frame after the connection's
    // handshake; filters and user checks compare against these, never against names
    // that a request carries.
    bool peer_authenticated = false;
    unsigned peer_uid = static_cast<unsigned>(-1);
    unsigned peer_gid = static_cast<unsigned>(-1);
    // A TLS connection from another cluster's scheduler: peer_cluster is the cluster
    // its authorized certificate names (no uid is known then).
    bool peer_tls = false;
    string peer_cluster;

    // Takes from another stream the settings that routing reads (route word, list
    // modes, peer version and authenticated identity), for a stream that encodes for it.
    void copySettings(const ZvStream& from);

protected:
    // A read of the transport failed since the last clearReadFailure (record streams).
    virtual bool readFailed() const { return false; }
    virtual void clearReadFailure() {}

    XDR* xdrs_;

private:
    int routeHyper(void* v);
    // One 32-bit word straight in the XDR buffer when it has room, else by xdr_int.
    int routeWord(void* w) {
        const xdr_op op = xdrs_->x_op;
        if (op == XDR_ENCODE || op == XDR_DECODE) {
            if (int32_t* p = XDR_INLINE(xdrs_, 4)) {
                uint32_t x;
                if (op == XDR_ENCODE) {
                    __builtin_memcpy(&x, w, 4);
                    *p = static_cast<int32_t>(__builtin_bswap32(x));
                } else {
                    x = __builtin_bswap32(static_cast<uint32_t>(*p));
                    __builtin_memcpy(w, &x, 4);
                }
                return 1;
            }
        }
        return xdr_int(xdrs_, static_cast<int*>(w));
    }
};

// Record-marked XDR stream over a byte transport given by readBytes/writeBytes.
class NetStream : public ZvStream {
public:
    NetStream();
    ~NetStream() override;

    bool_t endofrecord(bool_t now = TRUE) override;
    bool_t skiprecord() override;
    // 1 when the current input record has no more data.
    int eof();
    // While on, the record fragments the stream writes are kept in memory instead of
    // going out one write each; off writes what was kept in one write. The bytes on
    // the wire are the same; expect: the bytes about to be written (room is made for
    // them and their record marks). False when that write failed.
    bool gatherWrites(bool on, size_t expect = 0);
    using ZvStream::route;

protected:
    // Set up the record stream; derived constructors call it once their transport exists.
    void create(unsigned sendsz = 0, unsigned recvsz = 0);
    bool readFailed() const override { return read_failed_; }
    void clearReadFailure() override { read_failed_ = false; }
    virtual int readBytes(char* buf, int len) = 0;
    virtual int writeBytes(const char* buf, int len) = 0;

private:
    static int readit(void* h, void* buf, int len);
    static int writeit(void* h, void* buf, int len);
    XDR xdr_storage_;
    bool created_ = false;
    bool read_failed_ = false;
    bool gathering_ = false;
    std::vector<char> gathered_;
};

// Record stream over a descriptor. Does not own the FileDesc unless told so.
class NetRecordStream : public NetStream {
public:
    // sendsz: the size of the send buffer (0: the record stream's default); a record
    // longer than it goes out in fragments of that size.
    // sendsz, recvsz: the record buffers (0: the XDR default of about 4 KB).
    explicit NetRecordStream(FileDesc* fd, bool own = false, unsigned sendsz = 0, unsigned recvsz = 0);
    ~NetRecordStream() override;
    int get_fd() override;
    FileDesc* fileDesc() const { return fd_; }
    // Drops the descriptor (connection lost or handed over); later I/O fails.
    void dropFileDesc();
    // Read timeout for a blocked read, in milliseconds (0 = none).
    void setReadTimeout(int ms) { read_timeout_ms_ = ms; }
    // Each read from the descriptor takes at most this many bytes (0 = a buffer's
    // worth). With 4, decoding a record of XDR words reads nothing past its end: what
    // follows stays in the descriptor for its next reader.
    void setReadCap(int bytes) { read_cap_ = bytes; }

protected:
    int readBytes(char* buf, int len) override;
    int writeBytes(const char* buf, int len) override;

private:
    FileDesc* fd_;
    bool own_;
    int read_timeout_ms_ = 0;
    int read_cap_ = 0;
};

// Record stream over a growable memory buffer: what is encoded can be read back.
class MemoryRecordStream : public NetStream {
public:
    MemoryRecordStream();
    // Starts with bytes to decode.
    MemoryRecordStream(const char* bytes, size_t len);
    ~MemoryRecordStream() override;
    // Every byte written so far (record marks included).
    const std::vector<char>& bytes() const { return buf_; }
    void setBytes(const char* bytes, size_t len) {
        buf_.assign(bytes, bytes + len);
        rpos_ = 0;
    }
    // Rewinds the read position to the start of the buffer.
    void rewind() { rpos_ = 0; }
    // Empties the buffer (keeping its storage) for the next record.
    void clearBytes() {
        buf_.clear();
        rpos_ = 0;
    }

protected:
    int readBytes(char* buf, int len) override;
    int writeBytes(const char* buf, int len) override;

private:
    std::vector<char> buf_;
    size_t rpos_ = 0;
};

// Plain XDR memory stream (no record marks) over a fixed buffer, for datagrams and golden bytes.
class XdrMemStream : public ZvStream {
public:
    struct Borrowed {};
    static constexpr Borrowed borrowed{};

    // Encoding into a buffer of cap bytes (not cleared: only what is encoded is read).
    explicit XdrMemStream(size_t cap);
    // Decoding from the given bytes (copied).
    XdrMemStream(const char* bytes, size_t len);
    // Decoding from the given bytes in place: the caller keeps them unchanged and
    // alive while the stream lives.
    XdrMemStream(const char* bytes, size_t len, Borrowed);
    ~XdrMemStream() override;
    // Bytes encoded so far.
    size_t position() const;
    const char* buffer() const { return data_; }
    string str() const { return string(data_, position()); }
    bool_t endofrecord(bool_t) override { return TRUE; }
    bool_t skiprecord() override { return TRUE; }

private:
    std::unique_ptr<char[]> own_;
    char* data_;
    XDR xdr_storage_;
};
