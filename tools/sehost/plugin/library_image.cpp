/*
 * Lists what a module library exports and imports, with one implementation for Windows and one for
 * ELF systems. On Windows, InspectLibrary loads the DLL and walks its mapped tables, which runs
 * the library's code, while MissingImports parses the file on disk so that it also works on a DLL
 * that refuses to load. Elsewhere, InspectLibrary parses the ELF section headers from a copy of
 * the file in memory and loads nothing. Offsets read from a file on disk go through bounds-checked
 * readers before bytes are copied.
 */
#include "tools/sehost/plugin/library_image.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <elf.h>
#endif

#include "tools/sehost/sandbox/child_process.h"
#include "tools/sehost/values/values.h"

namespace sehost {

namespace {

#if !defined(_WIN32)
// Bounds-checked view of the file's bytes.
class Bytes {
public:
  explicit Bytes(std::vector<char> data) : data_(std::move(data)) {}
  size_t size() const { return data_.size(); }
  template <typename T> bool Read(size_t offset, T *value) const {
    // The offset is tested first so that the subtraction cannot wrap. With 100 bytes, offset 98
    // and a 4-byte T, 2 bytes remain and the read is refused.
    if (offset > data_.size() || data_.size() - offset < sizeof(T)) {
      return false;
    }
    memcpy(value, data_.data() + offset, sizeof(T));
    return true;
  }
  // The text runs to its NUL or to the end of the file, whichever comes first; an offset past the
  // end gives an empty string.
  std::string Text(size_t offset) const {
    if (offset >= data_.size()) {
      return "";
    }
    const char *start = data_.data() + offset;
    return std::string(start, strnlen(start, data_.size() - offset));
  }

private:
  std::vector<char> data_;
};

// Fetches one section header, stepping by the entry size the file itself states; Read refuses a
// header that lies outside the file.
bool Section(const Bytes &bytes, const Elf32_Ehdr &header, int index, Elf32_Shdr *section) {
  return index < header.e_shnum &&
         bytes.Read(header.e_shoff + static_cast<size_t>(index) * header.e_shentsize, section);
}
#endif

} // namespace

bool IsSystemDll(const std::string &name) {
  static const char *const kSystem[] = {"kernel32.dll", "msvcrt.dll", "user32.dll",
                                        "advapi32.dll", "ntdll.dll",  "ucrtbase.dll",
                                        "shell32.dll",  "ole32.dll",  "ws2_32.dll"};
  const std::string lower = ToLower(name);
  // A name shorter than the prefix compares unequal, so no length check is needed.
  if (lower.compare(0, 7, "api-ms-") == 0) {
    return true;
  }
  return std::find(std::begin(kSystem), std::end(kSystem), lower) != std::end(kSystem);
}

#if defined(_WIN32)

namespace {

// The names in the import table of the DLL file, read from the disk (a DLL
// that cannot load cannot be inspected loaded).
bool ReadImportNames(const std::string &path, std::vector<std::string> *names) {
  // A file that cannot be opened leaves `data` empty, and the first header read below then fails.
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> data((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
  auto read = [&](size_t at, void *to, size_t bytes) {
    if (at > data.size() || data.size() - at < bytes) {
      return false;
    }
    memcpy(to, data.data() + at, bytes);
    return true;
  };
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS32 nt;
  // The 32-bit header layout is assumed here. A negative `e_lfanew` turns into a huge offset,
  // which `read` refuses.
  if (!read(0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
      !read(static_cast<size_t>(dos.e_lfanew), &nt, sizeof nt) ||
      nt.Signature != IMAGE_NT_SIGNATURE) {
    return false;
  }
  // The section table follows the optional header, whose size the file states. With `e_lfanew`
  // 128, 24 bytes before the optional header and a size of 224, it starts at 376.
  const size_t sections = static_cast<size_t>(dos.e_lfanew) +
                          offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                          nt.FileHeader.SizeOfOptionalHeader;
  // Import tables hold addresses relative to the loaded image, while the file is laid out by raw
  // offsets. The section containing the address gives the difference: with VirtualAddress 0x2000
  // and PointerToRawData 0x600, address 0x2010 is at file offset 0x610.
  auto offset_of = [&](DWORD rva, size_t *at) {
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER section;
      if (!read(sections + i * sizeof section, &section, sizeof section)) {
        return false;
      }
      if (rva >= section.VirtualAddress &&
          rva - section.VirtualAddress <
              std::max(section.Misc.VirtualSize, section.SizeOfRawData)) {
        *at = section.PointerToRawData + (rva - section.VirtualAddress);
        return true;
      }
    }
    return false;
  };
  const IMAGE_DATA_DIRECTORY &imports =
      nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  size_t at = 0;
  // A library without an import table is no failure: the list just stays empty.
  if (imports.Size == 0 || !offset_of(imports.VirtualAddress, &at)) {
    return true;
  }
  // An entry with a zero Name ends the table. The cap bounds the walk when a file has no such
  // entry.
  for (int n = 0; n < 4096; ++n, at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR entry;
    size_t name_at = 0;
    if (!read(at, &entry, sizeof entry) || entry.Name == 0 || !offset_of(entry.Name, &name_at) ||
        name_at >= data.size()) {
      break;
    }
    names->push_back(
        std::string(data.data() + name_at, strnlen(data.data() + name_at, data.size() - name_at)));
  }
  return true;
}

} // namespace

std::string MissingImports(const std::string &path) {
  std::vector<std::string> names;
  // An unreadable file also gives an empty result, so an empty string does not prove that the
  // imports were all found.
  if (!ReadImportNames(path, &names)) {
    return "";
  }
  const size_t slash = path.find_last_of("\\/");
  // The separator is kept, so a name can be appended directly. A path without one gives an empty
  // directory, and names are then looked up relative to the current directory.
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string missing;
  for (const std::string &name : names) {
    if (GetFileAttributesA((dir + name).c_str()) != INVALID_FILE_ATTRIBUTES) {
      continue;
    }
    // Mapped as data, the DLL neither runs its DllMain nor has its own imports resolved. It counts
    // as found even if something it depends on is missing.
    HMODULE found = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (found) {
      FreeLibrary(found);
      continue;
    }
    missing += (missing.empty() ? "" : ", ") + name;
  }
  return missing;
}

bool InspectLibrary(const std::string &path, LibraryImage *image, std::string *error) {
  // Loading runs the library's own code (DllMain, constructors).
  RequireModuleProcess("loading a module library");
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    *error = "cannot load '" + path + "'";
    return false;
  }
  // A module handle is the address the image is mapped at, so relative addresses are simply added
  // to it, without the section lookup that the file on disk needs.
  const BYTE *base = reinterpret_cast<const BYTE *>(module);
  const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const IMAGE_NT_HEADERS32 *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &exports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (exports.Size != 0) {
    const IMAGE_EXPORT_DIRECTORY *directory =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + exports.VirtualAddress);
    const DWORD *names = reinterpret_cast<const DWORD *>(base + directory->AddressOfNames);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
      image->exports.push_back(reinterpret_cast<const char *>(base + names[i]));
    }
    // Functions without a name are counted as the difference of the two table sizes: 5 functions
    // and 3 names give 2.
    image->unnamed_exports =
        static_cast<int>(directory->NumberOfFunctions) - static_cast<int>(directory->NumberOfNames);
  }
  const IMAGE_DATA_DIRECTORY &imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.Size != 0) {
    for (const IMAGE_IMPORT_DESCRIPTOR *entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
      image->imports.push_back(reinterpret_cast<const char *>(base + entry->Name));
    }
  }
  // The names were copied into strings above, because the pointers into the image are invalid once
  // it is unmapped.
  FreeLibrary(module);
  return true;
}

#else

std::string MissingImports(const std::string &) { return ""; }

bool InspectLibrary(const std::string &path, LibraryImage *image, std::string *error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read '" + path + "'";
    return false;
  }
  const Bytes bytes(
      std::vector<char>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
  Elf32_Ehdr header;
  // The class is checked before any table is read, since the Elf32 structures used below would
  // misread a 64-bit file.
  if (!bytes.Read(0, &header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS32) {
    *error = "'" + path + "' is not a 32-bit ELF library";
    return false;
  }
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf32_Shdr section, strings;
    // For both kinds of section, `sh_link` is the index of the string table that their name
    // offsets refer to. A section whose own header or string table header cannot be read is
    // skipped.
    if (!Section(bytes, header, i, &section) ||
        (section.sh_type != SHT_DYNSYM && section.sh_type != SHT_DYNAMIC) ||
        !Section(bytes, header, static_cast<int>(section.sh_link), &strings)) {
      continue;
    }
    // A header may claim any range: only whole entries inside the file are read.
    if (section.sh_offset > bytes.size() || section.sh_size > bytes.size() - section.sh_offset) {
      *error = "'" + path + "' is damaged: section " + std::to_string(i) +
               " claims bytes past the end of the file";
      return false;
    }
    const size_t end = section.sh_offset + section.sh_size;
    if (section.sh_type == SHT_DYNSYM) {
      // `at` advances only past a whole entry, so it never exceeds `end` and the subtraction
      // cannot wrap. A 40-byte section of 16-byte symbols yields two, and the 8 bytes left over
      // are ignored.
      for (size_t at = section.sh_offset; end - at >= sizeof(Elf32_Sym); at += sizeof(Elf32_Sym)) {
        Elf32_Sym symbol;
        if (!bytes.Read(at, &symbol)) {
          break;
        }
        const int binding = ELF32_ST_BIND(symbol.st_info);
        // An undefined symbol is one the library wants from elsewhere, and local or hidden ones
        // cannot be looked up from outside; none of these are exports.
        if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK) &&
            ELF32_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT) {
          image->exports.push_back(bytes.Text(strings.sh_offset + symbol.st_name));
        }
      }
    } else {
      for (size_t at = section.sh_offset; end - at >= sizeof(Elf32_Dyn); at += sizeof(Elf32_Dyn)) {
        Elf32_Dyn entry;
        // DT_NULL marks the end of the dynamic array; entries behind it carry no meaning.
        if (!bytes.Read(at, &entry) || entry.d_tag == DT_NULL) {
          break;
        }
        if (entry.d_tag == DT_NEEDED) {
          image->imports.push_back(bytes.Text(strings.sh_offset + entry.d_un.d_val));
        }
      }
    }
  }
  // A file without these sections still succeeds, with empty lists.
  return true;
}

#endif

} // namespace sehost
