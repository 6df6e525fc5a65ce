// How every daemon and command reads its configuration: at start-up with load(), on
// reconfiguration (hang-up) with reload(). Both return a complete, refined ZvConfig
// that the caller owns and makes current (ZvConfig::makeCurrent) when it takes it.
// Not thread-safe; callers serialise (the frame holds its configuration write lock).
#pragma once

#include <memory>

#include "config/ZvConfig.h"

class ZvConfigReader {
public:
    // Order: the segment under the first key; when it is absent or not complete, run
    // the configurator (no options) to build it and read it again; when that fails,
    // take the raw buffers from "Zorv_configurator -r". Null with the reason in why.
    // configurator: program to run (null: ZV_CONFIGURATOR_PATH or the global
    // ZV_CONF_PATH of a configuration read before).
    static std::unique_ptr<ZvConfig> load(string& why, const char* configurator = nullptr);

    // Re-reads the segment. A new configuration when the segment changed since current
    // was read (another generation or a new segment), null with empty why when it did
    // not, null with why set on failure.
    static std::unique_ptr<ZvConfig> reload(const ZvConfig& current, string& why);

    // Runs the configurator without options, so that the segment holds what the
    // sources give now; its exit status (-1 when it could not run). configurator as
    // for load.
    static int refreshSegment(const char* configurator = nullptr);

    // Only the segment, no configurator: 1 and the configuration, or 0 and why.
    static std::unique_ptr<ZvConfig> fromSegment(string& why);
};
