// Mail for a user of another cluster. A single-threaded process hands it to a
// scheduler as ForwardMail (149); that scheduler passes it on to the schedulers of
// the named cluster, which mail the user there.
#pragma once

#include "process/Mailer.h"

class ClusterMailer : public Mailer {
public:
    // cluster: the cluster whose schedulers deliver the mail; scheduler and port:
    // the scheduler that takes the mail on, at its stream port.
    ClusterMailer(const string& cluster, const string& scheduler, int port);
    ~ClusterMailer() override;

    // As the base; the first recipient and the host also travel as they are (the
    // delivering scheduler joins them).
    int initialize(const char* recipients, const char* host, const char* subject) override;
    // One ForwardMail exchange (up to three sends): 0 once the scheduler answered,
    // -1 when it could not be reached.
    int send() override;

    const string& cluster() const { return cluster_; }
    const string& user() const { return user_; }
    const string& submitHost() const { return host_; }

private:
    string cluster_;
    string scheduler_;
    int port_;
    string user_;
    string host_;
};
