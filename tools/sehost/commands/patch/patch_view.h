// A patch shown without rendering it: the text of `patch --list`, the dot
// source of `patch --graph`, and the warning for an instance whose outputs
// go nowhere. docs/patch.md shows each.
#pragma once

#include <string>
#include <vector>

#include "tools/sehost/engine/patch_graph.h"

namespace sehost {

// An end as a patch file names it: "drive.Signal Out", "pluck" (a source
// of one channel), "two.2".
std::string EndpointName(const PatchGraph &graph, const Endpoint &end);

// The rate, block size and length, every instance with its pins (what feeds each input, its value
// when unconnected, what each output feeds), the sources and the patch's outputs, then the order
// the instances run in, the connections that close a loop and the unconnected audio pins. Names as
// the terminal shows them.
std::string PatchListing(const PatchGraph &graph, const std::vector<int32_t> &order,
                         const std::vector<size_t> &loops);

// The graph for dot: sources, instances with their audio pins as ports,
// the patch's outputs; a loop's connection dashed. Every name goes through
// DotLabelText.
std::string PatchDot(const PatchGraph &graph, const std::vector<size_t> &loops);

// "instance 'x': its outputs feed no input and no output of the patch", one
// for each such instance.
std::vector<std::string> IdleInstances(const PatchGraph &graph);

} // namespace sehost
