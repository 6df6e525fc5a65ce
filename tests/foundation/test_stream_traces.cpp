/*
 * Checks the trace lines that streams print under the D_STREAM and D_ROUTE flags. A Capture makes
 * its own printer the default for as long as it lives, so it has to exist before the calls whose
 * lines are wanted. One test passes two records through a socket pair; the other routes a small
 * context into memory, first without its flag and then with it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/printer.h"
#include "route/Context.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace {

// Captures the default printer's lines of the given flags into a file.
class Capture {
public:
    explicit Capture(uint64_t flags)
        : out_(new PrinterToFile(nullptr, dir_.file("log").c_str(), 0)), printer_(out_, flags | D_ALWAYS) {
        old_ = Printer::getDefPrinter();
        Printer::setDefPrinter(&printer_);
    }
    // This body runs before the members are destroyed, so the default printer is switched back
    // while printer_ still exists. Captures that overlap must end in reverse order.
    ~Capture() { Printer::setDefPrinter(old_); }
    std::string text() {
        out_->flushPrint();
        return zvtest::readFile(dir_.file("log"));
    }

private:
    // Declared before out_, whose initializer already takes a path from it.
    zvtest::TempDir dir_;
    PrinterToFile* out_;  // owned by printer_
    Printer printer_;
    Printer* old_;
};

class Named : public Context {
public:
    int sub_type() const override { return 903; }
    int encode(ZvStream& s) override {
        // The text passed here is what the trace line shows after "in".
        return route_variable(s, SPEC_LIST_UPDATE_MODE, "int Named::encode(ZvStream&)");
    }
    Element* fetch(int specNumber) override {
        return specNumber == SPEC_LIST_UPDATE_MODE ? Element::allocate_int(3) : nullptr;
    }
};

}  // namespace

TEST(StreamTraces, RecordsOnASocketPairEndAndSkipWithTraces) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FileDesc a(sv[0], FileDesc::UNIX_STREAM), b(sv[1], FileDesc::UNIX_STREAM);
    NetRecordStream out(&a), in(&b);
    Capture cap(D_STREAM);
    int one = 1, two = 2, three = 3;
    // Both records are written before any is read; they are small enough for the socket to hold,
    // so one thread can do both sides.
    ASSERT_TRUE(out.route(one) && out.route(two) && out.endofrecord(TRUE));
    ASSERT_TRUE(out.route(three) && out.endofrecord(TRUE));
    in.decode();
    int x = 0;
    ASSERT_TRUE(in.skiprecord());  // a reader moves to each record before it reads
    ASSERT_TRUE(in.route(x));
    EXPECT_EQ(x, 1);
    ASSERT_TRUE(in.skiprecord());  // the 2 goes with the rest of the first record
    ASSERT_TRUE(in.route(x));
    EXPECT_EQ(x, 3);
    std::string log = cap.text();
    // Each expected line carries its own end's descriptor, which ties the ending to the writer and
    // the skipping to the reader.
    std::string end = "bool_t NetStream::endofrecord(bool_t), fd = " + std::to_string(sv[0]) + ".\n";
    std::string skip = "bool_t NetStream::skiprecord(), fd = " + std::to_string(sv[1]) + ".\n";
    EXPECT_NE(log.find(end), std::string::npos) << log;
    EXPECT_NE(log.find(skip), std::string::npos) << log;
}

TEST(StreamTraces, FieldRoutingTracedAtRouteFlag) {
    Named n;
    {
        // The inner scope restores the default printer before the second Capture saves it.
        Capture cap(0);
        XdrMemStream s(256);
        ASSERT_EQ(n.route(s), 1);
        EXPECT_EQ(cap.text().find("Routed"), std::string::npos);
    }
    Capture cap(D_ROUTE);
    XdrMemStream s(256);
    ASSERT_EQ(n.route(s), 1);
    EXPECT_NE(cap.text().find(": Routed SPEC_LIST_UPDATE_MODE (5002) in int Named::encode(ZvStream&)\n"),
              std::string::npos)
        << cap.text();
}
