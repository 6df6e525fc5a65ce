// The status datum of JobStatus (63) from a starter to its node daemon: the
// starter's image of its step (the Step routed with the route word starter ->
// node daemon, command 63) in one record of a memory record stream, carried as
// counted bytes. The node daemon decodes it into a scratch step and takes the
// local machine's Status from there, so a datum that does not decode never
// reaches the step it reports on.
#pragma once

#include <vector>

class Step;
class ZvStream;

namespace zv {

constexpr unsigned kStatusDatumRouteWord = 0x5400003f;

// The datum of step; 1 success.
int encodeStatusDatum(Step* step, std::vector<char>& out);
// A new step decoded from a datum (the caller deallocates it), or null.
Step* decodeStatusDatum(const std::vector<char>& datum);

}  // namespace zv
