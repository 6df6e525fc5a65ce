// Routing cost: a context of 50 mixed fields and a vector of 10,000 ints,
// encoded and decoded in memory and on record streams (a memory buffer and a
// socket pair), beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "route/Context.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {
class Wide : public Context {
public:
    static constexpr int kSub = 950;
    int sub_type() const override { return kSub; }
    int encode(ZvStream& s) override {
        for (int f = 1; f <= 50; ++f)
            if (!route_variable(s, 80000 + f)) return 0;
        return 1;
    }
    Element* fetch(int specNumber) override {
        int f = specNumber - 80000;
        switch (f % 3) {
            case 0:
                return Element::allocate_int(ints[f]);
            case 1:
                return Element::allocate_string(texts[f]);
            default:
                return Element::allocate_int64(longs[f]);
        }
    }
    // Scalars lent from the caller's stack: no heap element either way.
    Element* fetchInto(int specNumber, ElementSlot& slot) override {
        int f = specNumber - 80000;
        switch (f % 3) {
            case 0:
                return slot.lendInt(ints[f]);
            case 1:
                return slot.lendString(texts[f]);
            default:
                return slot.lendInt64(longs[f]);
        }
    }
    int insertsByValue() const override { return 1; }
    int insert(int specNumber, Element* e) override {
        int f = specNumber - 80000;
        if (f >= 1 && f <= 50) {
            switch (f % 3) {
                case 0:
                    ints[f] = e->to_int();
                    break;
                case 1:
                    texts[f] = e->to_string();
                    break;
                default:
                    longs[f] = e->to_int64();
                    break;
            }
        }
        e->deallocate();
        return 1;
    }
    int ints[51] = {};
    long long longs[51] = {};
    string texts[51];
};
Context* makeWide() { return new Wide(); }

void BM_ContextEncodeDecode50(benchmark::State& st) {
    ContextFactory::add_context_allocator(Wide::kSub, &makeWide);
    Wide w;
    for (int f = 1; f <= 50; ++f) {
        w.ints[f] = f;
        w.longs[f] = 1LL << 40;
        w.texts[f] = "field text value";
    }
    size_t bytes = 0;
    for (auto _ : st) {
        XdrMemStream out(8192);
        Element::route_encode(out, &w);
        bytes = out.position();
        XdrMemStream in(out.buffer(), bytes);
        in.decode();
        Element* e = nullptr;
        Element::route_decode(in, e);
        benchmark::DoNotOptimize(e);
        e->deallocate();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
    st.counters["ns_per_field"] = benchmark::Counter(
        static_cast<double>(st.iterations()) * 50, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ContextEncodeDecode50);

void BM_VectorEncodeDecode10k(benchmark::State& st) {
    Vector<int> v(0, 5);
    for (int i = 0; i < 10000; ++i) v.insert(i);
    size_t bytes = 0;
    for (auto _ : st) {
        XdrMemStream out(64 * 1024);
        v.route(out);
        bytes = out.position();
        XdrMemStream in(out.buffer(), bytes, XdrMemStream::borrowed);
        Vector<int> back(0, 5);
        back.route(in);
        benchmark::DoNotOptimize(back.size());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_VectorEncodeDecode10k);

// The same vector in one record of a record-marked stream over a memory buffer,
// written and read back by one stream whose buffer is kept from record to record.
void BM_VectorRecordStream10k(benchmark::State& st) {
    Vector<int> v(0, 5);
    for (int i = 0; i < 10000; ++i) v.insert(i);
    MemoryRecordStream rs;
    for (auto _ : st) {
        rs.clearBytes();
        rs.encode();
        if (!v.route(rs) || !rs.endofrecord(TRUE)) st.SkipWithError("encode");
        rs.decode();
        rs.skiprecord();
        Vector<int> back(0, 5);
        if (!back.route(rs) || back.size() != 10000) st.SkipWithError("decode");
        benchmark::DoNotOptimize(back.size());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * 40008));
}
BENCHMARK(BM_VectorRecordStream10k);

// The same record over a real connection (a Unix socket pair): one end encodes and
// sends, the other reads and decodes. The record fits the socket's buffer.
void BM_VectorSocketRecord10k(benchmark::State& st) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        st.SkipWithError("socketpair");
        return;
    }
    int sz = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    NetRecordStream out(new FileDesc(sv[0], FileDesc::UNIX_STREAM), true);
    NetRecordStream in(new FileDesc(sv[1], FileDesc::UNIX_STREAM), true);
    in.decode();
    Vector<int> v(0, 5);
    for (int i = 0; i < 10000; ++i) v.insert(i);
    for (auto _ : st) {
        out.encode();
        if (!v.route(out) || !out.endofrecord(TRUE)) st.SkipWithError("encode");
        in.skiprecord();
        Vector<int> back(0, 5);
        if (!back.route(in) || back.size() != 10000) st.SkipWithError("decode");
        benchmark::DoNotOptimize(back.size());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * 40008));
}
BENCHMARK(BM_VectorSocketRecord10k);

// The raw reference of a real connection: the same 40,048 bytes written to one end of
// a socket pair and read from the other, in the record stream's 4,000-byte pieces.
void BM_RawSocketSameBytes(benchmark::State& st) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        st.SkipWithError("socketpair");
        return;
    }
    int sz = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    const size_t total = 40048, piece = 4000;
    std::vector<char> a(total, 'a'), b(total);
    for (auto _ : st) {
        for (size_t at = 0; at < total; at += piece) {
            size_t n = total - at < piece ? total - at : piece;
            if (::write(sv[0], a.data() + at, n) != static_cast<ssize_t>(n)) st.SkipWithError("write");
        }
        for (size_t at = 0; at < total;) {
            ssize_t n = ::read(sv[1], b.data() + at, piece < total - at ? piece : total - at);
            if (n <= 0) {
                st.SkipWithError("read");
                break;
            }
            at += static_cast<size_t>(n);
        }
        benchmark::ClobberMemory();
    }
    ::close(sv[0]);
    ::close(sv[1]);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * total));
}
BENCHMARK(BM_RawSocketSameBytes);

void BM_MemcpySameBytes(benchmark::State& st) {
    std::vector<char> a(static_cast<size_t>(st.range(0))), b(a.size());
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), a.size());
        std::memcpy(a.data(), b.data(), a.size());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(40008)->Arg(1800);
}  // namespace

BENCHMARK_MAIN();
