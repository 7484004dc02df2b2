/*
 * Turns a JSON patch file into a PatchDocument, or into one error message that starts with the
 * file's path. ReadOnePatchFile checks the file and its size, reads its bytes and hands them to
 * ParsePatch, which parses them under a callback that watches nesting depth and repeated keys.
 * PatchReader then walks the parsed tree section by section and stops at the first fault. Sources
 * must be read before outputs, which are compared with them. Ends, pin values and timed changes
 * are stored as texts, without looking up whether the instance or pin they name exists.
 */
#include "tools/sehost/commands/patch/patch_file.h"

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "tools/sehost/cli/arguments.h"
#include "tools/sehost/files/file_checks.h"
#include "tools/sehost/values/values.h"

namespace sehost {

namespace {

using Json = nlohmann::json;

// Reads one patch document into *patch; every message starts with the path.
class PatchReader {
public:
  // Keeps both pointers without owning them, so the document and the error text must outlive the
  // reader. One reader serves one document, since names_ and changes_ add up over the whole read.
  PatchReader(const std::string &path, PatchDocument *patch, std::string *error)
      : path_(path), patch_(patch), error_(error) {}

  bool Read(const Json &root) {
    if (!root.is_object()) {
      return Fail("the patch is a JSON object {...}, not " + TypeName(root));
    }
    // The && chain runs left to right and ends at the first false, so *error_ holds the message of
    // the first fault. Sections read before that fault have already been written to *patch_.
    return Keys(root, "the patch",
                {"rate", "block", "length", "sources", "instances", "connections", "outputs",
                 "inputs"}) &&
           Settings(root) && Sources(root) && Instances(root) && Connections(root) &&
           Outputs(root) && Inputs(root);
  }

private:
  // Returns false in every case, so a check can set the message and leave in one statement. The
  // message passed in must not hold the path, which is put in front here.
  bool Fail(const std::string &message) {
    *error_ = path_ + ": " + message;
    return false;
  }

  // Names a JSON value's type as the messages word it. Parsed JSON text has no types besides those
  // tested here and null, so null is what remains at the end.
  static std::string TypeName(const Json &value) {
    if (value.is_object()) {
      return "an object";
    }
    if (value.is_array()) {
      return "an array";
    }
    if (value.is_string()) {
      return "a text";
    }
    if (value.is_number()) {
      return "a number";
    }
    if (value.is_boolean()) {
      return "true or false";
    }
    return "null";
  }

  // Only the known keys; a misspelt one is named with the choices.
  bool Keys(const Json &object, const std::string &where, const std::vector<std::string> &known) {
    // Iterating a Json object goes in key order, not file order, so with two unknown keys the
    // alphabetically first one is reported.
    for (auto item = object.begin(); item != object.end(); ++item) {
      if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
        return Fail("unknown key '" + Printable(item.key()) + "' in " + where + "; its keys are " +
                    QuotedList(known));
      }
    }
    return true;
  }

  // A text that may be shown as it is: control characters are replaced.
  static std::string Printable(const std::string &text) {
    // Cuts the text to kMaxPatchNameBytes so that a huge key cannot flood a message. Bytes of 0x80
    // and above stay as they are, which keeps UTF-8 readable; the loop variable is unsigned so
    // that they do not compare as negative and count as control characters.
    std::string shown;
    for (unsigned char c : text.substr(0, kMaxPatchNameBytes)) {
      shown += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    return shown;
  }

  // Leaves *text alone on failure. An empty text passes, so a caller that needs content has to
  // test for it, as Instances does for "patch".
  bool Text(const Json &value, const std::string &what, std::string *text) {
    if (!value.is_string()) {
      return Fail(what + " is a text, not " + TypeName(value));
    }
    *text = value.get<std::string>();
    return true;
  }

  // A name: 1 to kMaxPatchNameBytes printable bytes without '.' or '/', unique
  // in its kind ('/' joins an included patch's instances to its name).
  bool Name(const Json &object, const std::string &what, std::set<std::string> *names,
            std::string *name) {
    // The lookup with [] on a const Json requires the key to exist, hence contains first. The same
    // pairing is used throughout this reader.
    if (!object.contains("name")) {
      return Fail(what + " has no \"name\"");
    }
    if (!Text(object["name"], what + "'s \"name\"", name)) {
      return false;
    }
    // Comparing the name with its Printable form finds control characters: "a\tb" becomes "a?b",
    // which differs, so the name is refused.
    if (name->empty() || name->size() > kMaxPatchNameBytes ||
        name->find_first_of("./") != std::string::npos || Printable(*name) != *name) {
      return Fail("the name '" + Printable(*name) + "' of " + what + " is no name: 1 to " +
                  std::to_string(kMaxPatchNameBytes) +
                  " printable characters without '.' or '/' (a '.' separates a name from a pin, "
                  "a '/' an included patch's name from its instances')");
    }
    // insert reports false in .second when the name is already there. Sources and instances pass
    // the same set, so a source "lfo" and an instance "lfo" collide too; a connection's "from"
    // could not tell them apart.
    if (!names->insert(*name).second) {
      return Fail("two sources or instances are named '" + *name + "'");
    }
    return true;
  }

  // A number within an option's documented range.
  bool Number(const Json &object, const char *key, const char *option, double *value) {
    // An absent key is no fault: *value keeps what the caller put there, which is how the defaults
    // of PatchDocument and SignalRequest survive.
    if (!object.contains(key)) {
      return true;
    }
    const Json &item = object[key];
    // The option must be one that RangeOf knows, as the result is dereferenced at once.
    const NumberRange &range = *RangeOf(option);
    if (!item.is_number()) {
      return Fail(std::string("\"") + key + "\" is a number (" + RangeText(range) + "), not " +
                  TypeName(item));
    }
    char text[40];
    // Goes through text because CheckNumber takes an option's value as text. 17 significant digits
    // carry a double over without loss, so 0.1 is passed, and shown in a message, as
    // 0.10000000000000001. The longest such text has 24 characters and fits the buffer.
    snprintf(text, sizeof text, "%.17g", item.get<double>());
    std::string message;
    if (!CheckNumber(option, text, value, &message)) {
      return Fail(std::string("\"") + key + "\" must be " + RangeText(range) + ", not " + text);
    }
    return true;
  }

  bool Settings(const Json &root) {
    // Number writes doubles while the document holds an int32_t, so the block size passes through
    // a local. It starts from the document's default, so a patch without "block" keeps 64.
    double block = patch_->block;
    if (!Number(root, "rate", "--rate", &patch_->rate) ||
        !Number(root, "block", "--block", &block) ||
        !Number(root, "length", "--length", &patch_->length)) {
      return false;
    }
    patch_->block = static_cast<int32_t>(block);
    return true;
  }

  // An array of at most `limit` items under `key`, or none.
  bool Array(const Json &root, const char *key, size_t limit, const Json **items) {
    // With the key absent, *items points to this shared empty array, so callers can loop without a
    // null test. Otherwise it points into root, which must stay alive and unchanged while the
    // items are used.
    static const Json kEmpty = Json::array();
    *items = &kEmpty;
    if (!root.contains(key)) {
      return true;
    }
    const Json &value = root[key];
    if (!value.is_array()) {
      return Fail(std::string("\"") + key + "\" is an array [...], not " + TypeName(value));
    }
    // Counted before any entry is looked at, so an oversized array costs no further work.
    if (value.size() > limit) {
      return Fail(std::string("\"") + key + "\" has " + std::to_string(value.size()) +
                  " entries; a patch has at most " + std::to_string(limit));
    }
    *items = &value;
    return true;
  }

  bool Sources(const Json &root) {
    const Json *items;
    if (!Array(root, "sources", kMaxPatchSources, &items)) {
      return false;
    }
    for (size_t k = 0; k < items->size(); ++k) {
      const Json &item = (*items)[k];
      // Until its name is known, an entry is called by its position counted from 1; after that
      // messages use the name.
      const std::string where = "source " + std::to_string(k + 1);
      if (!item.is_object()) {
        return Fail(where + " is an object {...}, not " + TypeName(item));
      }
      PatchSourceEntry source;
      if (!Name(item, where, &names_, &source.name)) {
        return false;
      }
      const std::string what = "source '" + source.name + "'";
      // Accepts the keys of all three kinds of source. The branches below then refuse those that
      // do not fit the kind found.
      if (!Keys(item, what,
                {"name", "file", "generate", "length", "freq", "amp", "from", "to", "value",
                 "steps"})) {
        return false;
      }
      source.control = item.contains("value") || item.contains("steps");
      // Adds up the kinds present and wants exactly one. "value" and "steps" together count as one
      // control source; "file" with "value" gives 2 and no kind at all gives 0, both refused.
      if (int(item.contains("file")) + int(item.contains("generate")) + int(source.control) != 1) {
        return Fail(what + " has either a \"file\" (a WAV file), \"generate\" (" + SignalKinds() +
                    "), or a \"value\" and \"steps\" (a control source)");
      }
      if (source.control) {
        if (!ControlSource(item, what, &source)) {
          return false;
        }
      } else if (item.contains("file")) {
        if (!Text(item["file"], what + "'s \"file\"", &source.file)) {
          return false;
        }
        for (const char *key : {"length", "freq", "amp", "from", "to"}) {
          if (item.contains(key)) {
            return Fail(what + " reads a file: \"" + key + "\" belongs to generated sources");
          }
        }
      } else {
        SignalRequest &signal = source.signal;
        // Remembered apart from the number, because signal.seconds holds a value either way and
        // could not show whether the patch gave it.
        source.has_length = item.contains("length");
        if (!Text(item["generate"], what + "'s \"generate\"", &signal.kind) ||
            !Number(item, "length", "--length", &signal.seconds) ||
            !Number(item, "freq", "--freq", &signal.frequency) ||
            !Number(item, "amp", "--amp", &signal.amplitude) ||
            !Number(item, "from", "--from", &signal.from) ||
            !Number(item, "to", "--to", &signal.to)) {
          return false;
        }
      }
      patch_->sources.push_back(source);
    }
    return true;
  }

  // One more timed change (an instance's "at", a control source's step).
  bool CountChange() {
    // Counts before comparing, so change number kMaxPatchChanges still passes and the next one
    // fails. The message is assigned directly because OverLimit already starts with the path,
    // which Fail would add a second time.
    if (++changes_ > kMaxPatchChanges) {
      *error_ = OverLimit(path_, "", kMaxPatchChanges, "timed changes");
      return false;
    }
    return true;
  }

  // A control source's "value" and "steps", as texts; nothing of a signal's.
  bool ControlSource(const Json &item, const std::string &what, PatchSourceEntry *source) {
    // Keys has let these through as known source keys, so they are refused here with a message
    // that says where they belong.
    for (const char *key : {"length", "freq", "amp", "from", "to"}) {
      if (item.contains(key)) {
        return Fail(what + " is a control source: \"" + key + "\" belongs to generated sources");
      }
    }
    // Without "value" the entry keeps its default text "0", so a control source may consist of
    // "steps" alone.
    if (item.contains("value") && !PinValue(item["value"], what + "'s \"value\"", &source->value)) {
      return false;
    }
    return TimedTexts(item, what, "steps", "step", "TIME:VALUE", &source->steps);
  }

  // An array of timed texts under `key` ("at", "steps"), each counted
  // against the patch's limit on timed changes.
  bool TimedTexts(const Json &item, const std::string &what, const char *key, const char *each,
                  const char *form, std::vector<std::string> *texts) {
    if (!item.contains(key)) {
      return true;
    }
    const Json &array = item[key];
    if (!array.is_array()) {
      return Fail(what + "'s \"" + key + "\" is an array of \"" + form + "\" texts, not " +
                  TypeName(array));
    }
    for (const Json &entry : array) {
      std::string text;
      // The count comes first, so an array over the limit stops before its next text is copied.
      // The text's TIME part is not parsed here; any text is taken.
      if (!CountChange() ||
          !Text(entry, std::string("each ") + each + " in " + what + "'s \"" + key + "\"", &text)) {
        return false;
      }
      texts->push_back(text);
    }
    return true;
  }

  // A pin value: a number in the pins' scale or a text as --pin takes it ("5V").
  bool PinValue(const Json &value, const std::string &what, std::string *text) {
    if (value.is_number()) {
      char number[40];
      // Numbers become texts, so both ways of writing a pin value end up in one form: 2.5 is
      // stored as "2.5" and "5V" stays "5V". A text is not checked for being a valid value.
      snprintf(number, sizeof number, "%.17g", value.get<double>());
      *text = number;
      return true;
    }
    if (!value.is_string()) {
      return Fail(what + " is a number or a text such as \"5V\", not " + TypeName(value));
    }
    *text = value.get<std::string>();
    return true;
  }

  bool Instances(const Json &root) {
    const Json *items;
    if (!Array(root, "instances", kMaxPatchInstances, &items)) {
      return false;
    }
    // A missing "instances" arrives here as the empty array, so it gets the same message as an
    // empty one.
    if (items->empty()) {
      return Fail("the patch has no \"instances\"");
    }
    for (size_t k = 0; k < items->size(); ++k) {
      const Json &item = (*items)[k];
      const std::string where = "instance " + std::to_string(k + 1);
      if (!item.is_object()) {
        return Fail(where + " is an object {...}, not " + TypeName(item));
      }
      PatchInstanceEntry instance;
      if (!Name(item, where, &names_, &instance.name)) {
        return false;
      }
      const std::string what = "instance '" + instance.name + "'";
      // An instance that is a patch takes its own path: with "patch" present, "library", "pins"
      // and "at" are unknown keys. The file it names is not opened here; ReadPatchFile replaces
      // the entry later, and it tells the two kinds apart by whether this text is empty, which is
      // why an empty one is refused.
      if (item.contains("patch")) {
        if (!Keys(item, what + " (a patch)", {"name", "patch"}) ||
            !Text(item["patch"], what + "'s \"patch\"", &instance.patch)) {
          return false;
        }
        if (instance.patch.empty()) {
          return Fail(what + "'s \"patch\" names no file");
        }
        patch_->instances.push_back(instance);
        continue;
      }
      // "patch" cannot be present any more at this point, but listing it lets the message for a
      // misspelt key offer it as a choice.
      if (!Keys(item, what, {"name", "library", "patch", "pins", "at"})) {
        return false;
      }
      if (!item.contains("library")) {
        return Fail(what + " has no \"library\"");
      }
      if (!Text(item["library"], what + "'s \"library\"", &instance.library)) {
        return false;
      }
      if (item.contains("pins")) {
        const Json &pins = item["pins"];
        if (!pins.is_object()) {
          return Fail(what + "'s \"pins\" is an object {\"NAME\": VALUE, ...}, not " +
                      TypeName(pins));
        }
        // Pins are stored in key order, not in the order the file lists them. Names cannot repeat,
        // as ParsePatch has refused repeated keys already.
        for (auto pin = pins.begin(); pin != pins.end(); ++pin) {
          std::string value;
          if (!PinValue(pin.value(), what + "'s pin '" + Printable(pin.key()) + "'", &value)) {
            return false;
          }
          instance.pins.push_back({pin.key(), value});
        }
      }
      if (!TimedTexts(item, what, "at", "change", "TIME:NAME=VALUE", &instance.changes)) {
        return false;
      }
      patch_->instances.push_back(instance);
    }
    return true;
  }

  // "A.B" or an array of them.
  bool Ends(const Json &value, const std::string &what, std::vector<std::string> *ends) {
    if (value.is_string()) {
      ends->push_back(value.get<std::string>());
      return true;
    }
    // Tested before the general array case, so that whatever passes holds one end or more. The
    // is_array test is needed with it, because empty() is also true for null.
    if (value.is_array() && value.empty()) {
      return Fail(what + " is an empty array: name one \"INSTANCE.PIN\" at least");
    }
    if (!value.is_array()) {
      return Fail(what + " is \"INSTANCE.PIN\" or an array of them, not " + TypeName(value));
    }
    for (const Json &end : value) {
      if (!end.is_string()) {
        return Fail(what + " holds \"INSTANCE.PIN\" texts, not " + TypeName(end));
      }
      ends->push_back(end.get<std::string>());
    }
    return true;
  }

  // A connection's "gain": a factor, or decibels as a text ("-6dB").
  bool Gain(const Json &item, const std::string &what, double *gain) {
    if (!item.contains("gain")) {
      return true;
    }
    const Json &value = item["gain"];
    std::string text;
    if (value.is_number()) {
      // dump writes the number as JSON text, such as 0.5 as "0.5", so numbers and texts share
      // ParseGain and its limits. Without "gain" the connection keeps its factor of 1.0.
      text = value.dump();
    } else if (value.is_string()) {
      text = value.get<std::string>();
    } else {
      return Fail(what + "'s \"gain\" is a number or a text such as \"-6dB\", not " +
                  TypeName(value));
    }
    if (!ParseGain(text, gain)) {
      return Fail(what + "'s \"gain\" is a factor or decibels (\"-6dB\") up to " +
                  "1000 (+60dB), not '" + Printable(text) + "'");
    }
    return true;
  }

  bool Connections(const Json &root) {
    const Json *items;
    if (!Array(root, "connections", kMaxPatchConnections, &items)) {
      return false;
    }
    // Array limits the entries, but one entry can feed many inputs, so the inputs are counted
    // separately. Two connections with 10000 ends each are just 2 entries, yet make 20000 pairs
    // and fail at the second.
    size_t pairs = 0;
    for (size_t k = 0; k < items->size(); ++k) {
      const Json &item = (*items)[k];
      const std::string what = "connection " + std::to_string(k + 1);
      if (!item.is_object()) {
        return Fail(what + " is an object {\"from\": ..., \"to\": ...}, not " + TypeName(item));
      }
      if (!Keys(item, what, {"from", "to", "gain"})) {
        return false;
      }
      if (!item.contains("from") || !item.contains("to")) {
        return Fail(what + " needs \"from\" and \"to\"");
      }
      PatchConnectionEntry connection;
      if (!Text(item["from"], what + "'s \"from\"", &connection.from) ||
          !Ends(item["to"], what + "'s \"to\"", &connection.to) ||
          !Gain(item, what, &connection.gain)) {
        return false;
      }
      pairs += connection.to.size();
      if (pairs > kMaxPatchConnections) {
        return Fail("the patch connects more than " + std::to_string(kMaxPatchConnections) +
                    " inputs");
      }
      patch_->connections.push_back(connection);
    }
    return true;
  }

  // "outputs" or "inputs": names, each to one "INSTANCE.PIN" or an array of
  // them (an output's channels, the inputs an input feeds).
  bool NamedEnds(const Json &root, const char *key, const char *kind, const char *ends,
                 std::vector<PatchOutputEntry> *entries) {
    if (!root.contains(key)) {
      return true;
    }
    const Json &named = root[key];
    if (!named.is_object()) {
      return Fail(std::string("\"") + key +
                  "\" is an object {\"NAME\": \"INSTANCE.PIN\", ...}, not " + TypeName(named));
    }
    if (named.size() > kMaxPatchOutputs) {
      return Fail("the patch has " + std::to_string(named.size()) + " " + key + "; at most " +
                  std::to_string(kMaxPatchOutputs));
    }
    for (auto item = named.begin(); item != named.end(); ++item) {
      PatchOutputEntry entry;
      entry.name = item.key();
      // Looser than Name: '.' and '/' are allowed. An output "a.b" can still be reached from an
      // including patch as "voice1.a.b", since that end is split at its first '.'. The message
      // below spells out 256 and has to follow kMaxPatchNameBytes.
      if (entry.name.empty() || entry.name.size() > kMaxPatchNameBytes ||
          Printable(entry.name) != entry.name || entry.name.find('=') != std::string::npos) {
        return Fail("the " + std::string(kind) + " name '" + Printable(entry.name) +
                    "' is no name: 1 to 256 printable characters without '='");
      }
      const std::string what = std::string(kind) + " '" + entry.name + "'";
      if (!Ends(item.value(), what, &entry.channels)) {
        return false;
      }
      if (entry.channels.size() > kMaxPatchOutputChannels) {
        return Fail(what + " has " + std::to_string(entry.channels.size()) + " " + ends +
                    "; at most " + std::to_string(kMaxPatchOutputChannels));
      }
      entries->push_back(entry);
    }
    return true;
  }

  // Outputs: -o takes outputs and sources by name, so an output with a
  // source's name is that source, or it would hide it.
  bool Outputs(const Json &root) {
    if (!NamedEnds(root, "outputs", "output", "channels", &patch_->outputs)) {
      return false;
    }
    // Compares with the sources already in the document, so Sources must have run. With a source
    // "lfo", the output "lfo": "lfo" passes, while "lfo": "osc.out" or ["lfo", "lfo"] is refused.
    for (const PatchOutputEntry &output : patch_->outputs) {
      for (const PatchSourceEntry &source : patch_->sources) {
        if (source.name == output.name &&
            output.channels != std::vector<std::string>{source.name}) {
          return Fail("output '" + output.name + "' has the name of source '" + source.name +
                      "', which -o would no longer reach: name them apart");
        }
      }
    }
    return true;
  }

  bool Inputs(const Json &root) {
    // Read as output entries, since both sections have the same shape, then moved into input
    // entries. Inputs are not compared with outputs, so the two may share a name.
    std::vector<PatchOutputEntry> inputs;
    if (!NamedEnds(root, "inputs", "input", "inputs", &inputs)) {
      return false;
    }
    for (PatchOutputEntry &input : inputs) {
      patch_->inputs.push_back({input.name, std::move(input.channels)});
    }
    return true;
  }

  std::string path_;
  PatchDocument *patch_;
  std::string *error_;
  // Names of sources and instances together, filled by Name. Output and input names are not
  // entered here.
  std::set<std::string> names_;
  // Timed changes of this one document. Nesting adds up those of included patches itself, with
  // PatchChanges.
  size_t changes_ = 0;
};

} // namespace

// Counts from the stored texts, so it also works on a document whose included patches have been
// merged in, where no reader's counter covers the total.
size_t PatchChanges(const PatchDocument &patch) {
  size_t changes = 0;
  for (const PatchInstanceEntry &instance : patch.instances) {
    changes += instance.changes.size();
  }
  for (const PatchSourceEntry &source : patch.sources) {
    changes += source.steps.size();
  }
  return changes;
}

std::string OverLimit(const std::string &path, const std::string &when, size_t limit,
                      const std::string &what) {
  // An empty `when` adds no extra space: "a.json: the patch has more than 64 sources; ...". A
  // filled one brings its own comma, as in "with instance 'v' (v.json) read in,".
  return path + ": " + when + (when.empty() ? "" : " ") + "the patch has more than " +
         std::to_string(limit) + " " + what +
         "; a patch, with the patches it includes, has at most " + std::to_string(limit);
}

std::string QuotedList(const std::vector<std::string> &items) {
  std::string text;
  for (size_t k = 0; k < items.size(); ++k) {
    // The test for the first item comes before the one for the last, so a single item gets no "
    // and ". An empty list gives an empty text.
    text += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + ("'" + items[k] + "'");
  }
  return text;
}

bool ParsePatch(const std::string &text, const std::string &path, PatchDocument *patch,
                std::string *error) {
  *patch = PatchDocument();
  // Set after the reset above, which discards whatever the caller's document held, even if parsing
  // then fails. The directory stays empty here; ReadOnePatchFile fills it in.
  patch->path = path;
  if (static_cast<int64_t>(text.size()) > kMaxPatchFileBytes) {
    *error = path + ": the patch file is larger than 1 MiB";
    return false;
  }
  // Values nested too deep are dropped as they are read (the parser itself
  // keeps no stack), and the file is refused. So is a key given twice in
  // one object, which the parser would silently take the last of.
  bool too_deep = false;
  std::string repeated_key;
  // One set per open object lets nested objects reuse a key: {"a": {"a": 1}} passes, {"a": 1, "a":
  // 2} does not.
  std::vector<std::set<std::string>> keys; // of each open object; arrays hold an empty set
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json &parsed) {
    using Event = Json::parse_event_t;
    // The outermost value starts at depth 0, so with a limit of 16 the sixteenth level (depth 15)
    // passes and the seventeenth is refused.
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxPatchDepth) {
      too_deep = true;
    }
    // Returning false makes the parser drop the value. After the first fault everything is
    // dropped, and `keys` is neither updated nor read from then on.
    if (too_deep || !repeated_key.empty()) {
      return false;
    }
    if (event == Event::object_start || event == Event::array_start) {
      keys.emplace_back();
    } else if ((event == Event::object_end || event == Event::array_end) && !keys.empty()) {
      keys.pop_back();
    } else if (event == Event::key && !keys.empty() && parsed.is_string() &&
               !keys.back().insert(parsed.get<std::string>()).second) {
      repeated_key = parsed.get<std::string>();
      return false;
    }
    return true;
  };
  Json root;
  try {
    root = Json::parse(text, check);
  } catch (const Json::exception &e) {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ..."
    std::string message = e.what();
    const size_t tag = message.find("] ");
    if (message.compare(0, 16, "[json.exception.") == 0 && tag != std::string::npos) {
      message.erase(0, tag + 2);
    }
    if (message.compare(0, 15, "parse error at ") == 0) {
      message.erase(0, 15);
    }
    *error = path + ": not valid JSON: " + message;
    return false;
  }
  // This and the repeated-key check must come before the reader: values have been dropped from
  // root in both cases, so the reader would judge a tree that is not what the file says.
  if (too_deep) {
    *error = path + ": objects and arrays are nested deeper than " +
             std::to_string(kMaxPatchDepth) + " levels";
    return false;
  }
  if (!repeated_key.empty()) {
    std::string shown;
    // The same cut and replacement as PatchReader's Printable, which is private to that class.
    for (unsigned char c : repeated_key.substr(0, kMaxPatchNameBytes)) {
      shown += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    *error = path + ": the key '" + shown + "' appears twice in one object";
    return false;
  }
  PatchReader reader(path, patch, error);
  return reader.Read(root);
}

bool ReadOnePatchFile(const std::string &path, PatchDocument *patch, std::string *error) {
  if (!CheckInputFile({"patch", path}, error, "patch file")) {
    return false;
  }
  std::error_code code;
  const uintmax_t size = std::filesystem::file_size(FsPath(path), code);
  // The size is tested before reading, so a huge file is not loaded into memory. ParsePatch tests
  // the bytes actually read once more, which covers a file that has grown in between.
  if (code || size > static_cast<uintmax_t>(kMaxPatchFileBytes)) {
    *error = path + ": " + (code ? code.message() : "the patch file is larger than 1 MiB");
    return false;
  }
  std::ifstream file(FsPath(path), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that could not be opened has its failbit set without eofbit and ends here, instead of
  // being parsed as an empty text.
  if (!file.good() && !file.eof()) {
    *error = path + ": cannot read the patch file";
    return false;
  }
  if (!ParsePatch(text, path, patch, error)) {
    return false;
  }
  // Must follow ParsePatch, which resets the document. Made absolute so that the patch's relative
  // paths do not depend on a later change of working directory: "songs/a.json" read from /work
  // gives "/work/songs".
  patch->directory = FsText(std::filesystem::absolute(FsPath(path), code).parent_path());
  return true;
}

} // namespace sehost
