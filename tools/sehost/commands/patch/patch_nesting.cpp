// Patches inside patches. An instance that names a patch file is replaced by
// that patch's instances, named after it ("voice1/osc"), where it stood in
// the list; its sources likewise, after the including patch's; its
// connections before the including patch's own. The ends the including
// patch names on the instance ("voice1.out", "voice1.pitch") become the ends
// inside that the included patch's "outputs" and "inputs" name. The engine
// sees one patch of module instances. docs/patch.md states the rules.
#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "tools/sehost/commands/patch/patch_file.h"
#include "tools/sehost/files/file_checks.h"
#include "tools/sehost/sandbox/child_process.h"
#include "tools/sehost/values/values.h"

namespace sehost {

// A fault names the instance it is in, for each instance a patch may hold.
static_assert(kMaxPatchInstances <= static_cast<size_t>(kMaxModuleParties),
              "every instance of a patch is named to the parent");

namespace {

namespace fs = std::filesystem;

// A patch read in as an instance: its outputs and inputs are the instance's pins.
struct Included {
  const PatchDocument *patch;
  std::string prefix; // "voice1/": the instance's name before the names inside
};

class Nesting {
public:
  explicit Nesting(std::string *error) : error_(error) {}

  // Reads the patch file at `path` with everything it includes read in.
  bool ReadTop(const std::string &path, PatchDocument *patch) {
    std::error_code code;
    chain_.push_back({path, fs::weakly_canonical(FsPath(path), code), ""});
    return Read(path, patch);
  }

private:
  // A file being read, and the instance of the one before that includes it.
  struct Link {
    std::string path;
    fs::path canonical;
    std::string instance;
  };

  bool Fail(const std::string &message) {
    *error_ = message;
    return false;
  }

  bool Read(const std::string &path, PatchDocument *patch) {
    if (!ReadOnePatchFile(path, patch, error_)) {
      return false;
    }
    std::vector<PatchInstanceEntry> instances;
    std::vector<PatchConnectionEntry> inner_connections;
    std::map<std::string, Included> included; // by instance name
    size_t changes = PatchChanges(*patch);
    for (size_t k = 0; k < patch->instances.size(); ++k) {
      PatchInstanceEntry &item = patch->instances[k];
      if (item.patch.empty()) {
        instances.push_back(std::move(item));
        continue;
      }
      const PatchDocument *inner;
      if (!Include(*patch, item, &inner)) {
        return false;
      }
      const std::string prefix = item.name + "/";
      Merge(*inner, prefix, &instances, &patch->sources, &inner_connections, &patch->included);
      MergeInputs(*inner, item.name, &patch->included_inputs);
      included[item.name] = {inner, prefix};
      changes += PatchChanges(*inner);
      // Each instance still to come is one at least.
      const size_t at_least = instances.size() + patch->instances.size() - k - 1;
      if (!WithinLimits(*patch, at_least, changes,
                        "with instance '" + item.name + "' (" + item.patch + ") read in,")) {
        return false;
      }
    }
    patch->instances = std::move(instances);
    if (!ResolveEnds(included, patch)) {
      return false;
    }
    patch->connections.insert(patch->connections.begin(), inner_connections.begin(),
                              inner_connections.end());
    return CountPairs(*patch);
  }

  // The included patch of `item`, read in: read once per file, refused when
  // it includes itself.
  bool Include(const PatchDocument &outer, const PatchInstanceEntry &item,
               const PatchDocument **inner) {
    const std::string where = outer.path + ": instance '" + item.name + "'";
    const fs::path named = FsPath(item.patch);
    const std::string path =
        named.is_absolute() ? item.patch
                            : FsText((FsPath(outer.path).parent_path() / named).lexically_normal());
    std::string message;
    if (!CheckPathForm({"\"patch\"", item.patch}, &message) ||
        !CheckInputFile({"patch", path}, &message, "patch file")) {
      return Fail(where + ": " + message);
    }
    std::error_code code;
    const fs::path canonical = fs::weakly_canonical(FsPath(path), code);
    for (size_t k = 0; k < chain_.size(); ++k) {
      std::error_code same_code;
      if (fs::equivalent(chain_[k].canonical, FsPath(path), same_code) && !same_code) {
        return Fail(outer.path +
                    ": a patch cannot include itself: " + Chain(k, item.name, chain_[k].path));
      }
    }
    if (chain_.size() > static_cast<size_t>(kMaxPatchNesting)) {
      return Fail(where + " includes '" + path + "' " + std::to_string(chain_.size()) +
                  " patches deep; patches nest at most " + std::to_string(kMaxPatchNesting) +
                  " deep: " + Chain(0, item.name, path));
    }
    const std::string key = FsText(canonical);
    auto done = done_.find(key);
    if (done == done_.end()) {
      chain_.push_back({path, canonical, item.name});
      PatchDocument read;
      const bool ok = Read(path, &read);
      chain_.pop_back();
      if (!ok) {
        return false;
      }
      done = done_.emplace(key, std::move(read)).first;
    }
    *inner = &done->second;
    return true;
  }

  // "a.json includes b.json (instance 'x'), which includes a.json (instance 'y')":
  // the files from chain_[first] on, and `next`, included as `instance`.
  std::string Chain(size_t first, const std::string &instance, const std::string &next) const {
    std::string text = chain_[first].path;
    for (size_t k = first + 1; k <= chain_.size(); ++k) {
      const bool last = k == chain_.size();
      text += std::string(k == first + 1 ? " includes " : ", which includes ") +
              (last ? next : chain_[k].path) + " (instance '" +
              (last ? instance : chain_[k].instance) + "')";
    }
    return text;
  }

  // The included patch's instances, sources and connections, named after the instance.
  static void Merge(const PatchDocument &inner, const std::string &prefix,
                    std::vector<PatchInstanceEntry> *instances,
                    std::vector<PatchSourceEntry> *sources,
                    std::vector<PatchConnectionEntry> *connections,
                    std::vector<std::string> *included) {
    for (PatchInstanceEntry item : inner.instances) {
      item.name = prefix + item.name;
      item.directory = item.directory.empty() ? inner.directory : item.directory;
      item.origin = item.origin.empty() ? inner.path : item.origin;
      item.scope = prefix + item.scope;
      instances->push_back(std::move(item));
    }
    for (PatchSourceEntry item : inner.sources) {
      item.name = prefix + item.name;
      item.directory = item.directory.empty() ? inner.directory : item.directory;
      item.origin = item.origin.empty() ? inner.path : item.origin;
      sources->push_back(std::move(item));
    }
    for (PatchConnectionEntry item : inner.connections) {
      item.from = prefix + item.from;
      item.scope = prefix + item.scope;
      for (std::string &to : item.to) {
        to = prefix + to;
      }
      connections->push_back(std::move(item));
    }
    std::vector<std::string> files = {inner.path};
    files.insert(files.end(), inner.included.begin(), inner.included.end());
    for (const std::string &file : files) {
      if (std::find(included->begin(), included->end(), file) == included->end()) {
        included->push_back(file);
      }
    }
  }

  // The included patch's inputs, as the including patch names them
  // ("voice1.in"), so that the ends inside are checked though none is fed.
  static void MergeInputs(const PatchDocument &inner, const std::string &name,
                          std::vector<PatchInputEntry> *inputs) {
    for (const std::vector<PatchInputEntry> *list : {&inner.inputs, &inner.included_inputs}) {
      for (PatchInputEntry input : *list) {
        input.name = name + (list == &inner.inputs ? "." : "/") + input.name;
        for (std::string &target : input.targets) {
          target = name + "/" + target;
        }
        inputs->push_back(std::move(input));
      }
    }
  }

  // The instances, sources and timed changes of a patch so far (`when`: "with
  // instance 'v' (v.json) read in,") within the limits of one patch.
  bool WithinLimits(const PatchDocument &patch, size_t instances, size_t changes,
                    const std::string &when) {
    const struct {
      size_t count, limit;
      const char *what;
    } counts[] = {{instances, kMaxPatchInstances, "instances"},
                  {patch.sources.size(), kMaxPatchSources, "sources"},
                  {changes, kMaxPatchChanges, "timed changes"}};
    for (const auto &count : counts) {
      if (count.count > count.limit) {
        return Fail(OverLimit(patch.path, when, count.limit, count.what));
      }
    }
    return true;
  }

  bool CountPairs(const PatchDocument &patch) {
    size_t pairs = 0;
    for (const PatchConnectionEntry &connection : patch.connections) {
      pairs += connection.to.size();
    }
    if (pairs > kMaxPatchConnections) {
      return Fail(patch.path + ": with the patches it includes, the patch connects " +
                  std::to_string(pairs) + " inputs; at most " +
                  std::to_string(kMaxPatchConnections));
    }
    return true;
  }

  // The including patch's ends on included patches, made the ends inside.
  bool ResolveEnds(const std::map<std::string, Included> &included, PatchDocument *patch) {
    for (size_t c = 0; c < patch->connections.size(); ++c) {
      PatchConnectionEntry &connection = patch->connections[c];
      const std::string what = patch->path + ": connection " + std::to_string(c + 1);
      std::vector<std::string> from, to;
      if (!Resolve(included, connection.from, false, what + "'s \"from\"", &from)) {
        return false;
      }
      if (from.size() != 1) {
        return Fail(what + "'s \"from\" '" + connection.from + "' is an output of " +
                    std::to_string(from.size()) + " channels; a connection takes one");
      }
      for (const std::string &end : connection.to) {
        if (!Resolve(included, end, true, what + "'s \"to\"", &to)) {
          return false;
        }
      }
      connection.from = from[0];
      connection.to = to;
    }
    for (PatchOutputEntry &output : patch->outputs) {
      if (!ResolveAll(included, &output.channels, false,
                      patch->path + ": output '" + output.name + "'")) {
        return false;
      }
    }
    for (PatchInputEntry &input : patch->inputs) {
      if (!ResolveAll(included, &input.targets, true,
                      patch->path + ": input '" + input.name + "'")) {
        return false;
      }
    }
    return true;
  }

  bool ResolveAll(const std::map<std::string, Included> &included, std::vector<std::string> *ends,
                  bool input, const std::string &what) {
    std::vector<std::string> resolved;
    for (const std::string &end : *ends) {
      if (!Resolve(included, end, input, what, &resolved)) {
        return false;
      }
    }
    *ends = resolved;
    return true;
  }

  // "INSTANCE.NAME" on an included patch: the ends inside its output or input
  // NAME (matched exactly, or by its one case-blind match); any other end as it is.
  bool Resolve(const std::map<std::string, Included> &included, const std::string &end, bool input,
               const std::string &what, std::vector<std::string> *ends) {
    const size_t dot = end.find('.');
    const auto found = included.find(end.substr(0, dot));
    if (found == included.end()) {
      ends->push_back(end);
      return true;
    }
    const PatchDocument &inner = *found->second.patch;
    const std::string kind = input ? "input" : "output";
    std::vector<std::pair<std::string, const std::vector<std::string> *>> pins;
    for (const PatchOutputEntry &output : inner.outputs) {
      pins.push_back({output.name, &output.channels});
    }
    if (input) {
      pins.clear();
      for (const PatchInputEntry &entry : inner.inputs) {
        pins.push_back({entry.name, &entry.targets});
      }
    }
    const std::string name = dot == std::string::npos ? "" : end.substr(dot + 1);
    const std::vector<std::string> *match = nullptr;
    int matches = 0;
    std::vector<std::string> names;
    for (const auto &pin : pins) {
      names.push_back(pin.first);
      if (pin.first == name) {
        match = pin.second;
        matches = 1;
        break;
      }
      if (ToLower(pin.first) == ToLower(name)) {
        match = pin.second;
        ++matches;
      }
    }
    if (matches != 1) {
      return Fail(what + " '" + end + "': the patch " + inner.path + " of instance '" +
                  found->first + "' has no " + kind + " '" + name + "'; its " + kind + "s are " +
                  (names.empty() ? "none" : QuotedList(names)));
    }
    for (const std::string &inside : *match) {
      ends->push_back(found->second.prefix + inside);
    }
    return true;
  }

  std::string *error_;
  std::vector<Link> chain_;                   // the files being read, the top one first
  std::map<std::string, PatchDocument> done_; // by canonical path: read in, names as inside
};

} // namespace

bool ReadPatchFile(const std::string &path, PatchDocument *patch, std::string *error) {
  Nesting nesting(error);
  return nesting.ReadTop(path, patch);
}

} // namespace sehost
