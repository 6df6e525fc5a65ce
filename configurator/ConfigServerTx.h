// The configurator's two transactions to a configuration server (command 79 RawCfg:
// fetch the eight raw configuration buffers; command 224 DeregisterHost: drop this
// host's registration). Wire forms are in docs/configuration.md. Single-threaded.
#pragma once

#include "ZvConfigOutboundTx.h"
#include "config/ZvConfig.h"

class RawConfigOutboundConfiguratorTx : public ZvConfigOutboundTx {
public:
    // Fills buffers (not owned; it outlives the transaction) from the answer.
    RawConfigOutboundConfiguratorTx(ZvConfig::Buffers& buffers, const std::vector<string>& servers);
    ~RawConfigOutboundConfiguratorTx() override;
    void do_command() override;

    // The acknowledgement last received (1 before any).
    int acknowledgement = 1;

private:
    ZvConfig::Buffers& buffers_;
};

class DeregisterHostTx : public ZvConfigOutboundTx {
public:
    explicit DeregisterHostTx(const std::vector<string>& servers);
    ~DeregisterHostTx() override;
    void do_command() override;
};
