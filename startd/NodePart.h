// The base of the node daemon's parts. Each part owns its state and is made by the
// wiring (Startd) with references to the parts it uses; a command row names the
// part that serves it, and its transaction finds that part through its opaque
// pointer (InboundStartd::served).
#pragma once

class NodeFrame;

class NodePart {
public:
    explicit NodePart(NodeFrame& frame) : frame_(frame) {}
    NodePart(const NodePart&) = delete;
    NodePart& operator=(const NodePart&) = delete;
    NodeFrame& frame() const { return frame_; }

protected:
    ~NodePart() = default;
    NodeFrame& frame_;
};
