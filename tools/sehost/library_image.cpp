/*
 * Lists the names a library exports and the libraries it imports, and tells system DLLs by name.
 * On Windows InspectLibrary loads the DLL and walks the tables of the mapped image; elsewhere it
 * reads the ELF file into memory and does not load it. There Section fetches a section header,
 * Bytes turns file offsets into values and names, and each symbol or dynamic table is paired with
 * the string table it links to. Names are appended to the caller's LibraryImage, which is not
 * cleared first.
 */
#include "tools/sehost/library_image.h"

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

#include "tools/sehost/values.h"

namespace sehost {

namespace {

#if !defined(_WIN32)
// Bounds-checked view of the file's bytes.
class Bytes {
public:
  explicit Bytes(std::vector<char> data) : data_(std::move(data)) {}
  template <typename T> bool Read(size_t offset, T *value) const {
    // The offset is compared first because the subtraction is unsigned and would wrap past the
    // end. In a file of 100 bytes, a 4-byte read at 98 finds 2 bytes left and fails.
    if (offset > data_.size() || data_.size() - offset < sizeof(T)) {
      return false;
    }
    memcpy(value, data_.data() + offset, sizeof(T));
    return true;
  }
  std::string Text(size_t offset) const {
    if (offset >= data_.size()) {
      return "";
    }
    const char *start = data_.data() + offset;
    // A name without a terminating zero ends with the file instead of running past it.
    return std::string(start, strnlen(start, data_.size() - offset));
  }

private:
  std::vector<char> data_;
};

bool Section(const Bytes &bytes, const Elf32_Ehdr &header, int index, Elf32_Shdr *section) {
  // Entries are e_shentsize apart, as the file states, whatever the size of Elf32_Shdr here.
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
  // The list above is in lower case to match. A name shorter than seven characters simply compares
  // unequal here.
  if (lower.compare(0, 7, "api-ms-") == 0) {
    return true;
  }
  return std::find(std::begin(kSystem), std::end(kSystem), lower) != std::end(kSystem);
}

#if defined(_WIN32)

bool InspectLibrary(const std::string &path, LibraryImage *image, std::string *error) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    *error = "cannot load '" + path + "'";
    return false;
  }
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
      // Table addresses are relative to the load address, so each one needs base added. The text
      // is copied into a string, since FreeLibrary may unmap the original.
      image->exports.push_back(reinterpret_cast<const char *>(base + names[i]));
    }
    image->unnamed_exports =
        static_cast<int>(directory->NumberOfFunctions) - static_cast<int>(directory->NumberOfNames);
  }
  const IMAGE_DATA_DIRECTORY &imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.Size != 0) {
    // The import table has no count: an entry with a zero Name ends it.
    for (const IMAGE_IMPORT_DESCRIPTOR *entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
      image->imports.push_back(reinterpret_cast<const char *>(base + entry->Name));
    }
  }
  FreeLibrary(module);
  return true;
}

#else

bool InspectLibrary(const std::string &path, LibraryImage *image, std::string *error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read '" + path + "'";
    return false;
  }
  const Bytes bytes(
      std::vector<char>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
  Elf32_Ehdr header;
  if (!bytes.Read(0, &header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS32) {
    *error = "'" + path + "' is not a 32-bit ELF library";
    return false;
  }
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf32_Shdr section, strings;
    // sh_link is followed only for the two wanted types, where it is the index of the string table
    // that holds their names.
    if (!Section(bytes, header, i, &section) ||
        (section.sh_type != SHT_DYNSYM && section.sh_type != SHT_DYNAMIC) ||
        !Section(bytes, header, static_cast<int>(section.sh_link), &strings)) {
      continue;
    }
    if (section.sh_type == SHT_DYNSYM) {
      for (size_t at = section.sh_offset; at < section.sh_offset + section.sh_size;
           at += sizeof(Elf32_Sym)) {
        Elf32_Sym symbol;
        if (!bytes.Read(at, &symbol)) {
          break;
        }
        const int binding = ELF32_ST_BIND(symbol.st_info);
        // Keeps what the library itself defines: an undefined symbol is one it needs from
        // elsewhere. Global and weak symbols both count.
        if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK) &&
            ELF32_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT) {
          image->exports.push_back(bytes.Text(strings.sh_offset + symbol.st_name));
        }
      }
    } else {
      for (size_t at = section.sh_offset; at < section.sh_offset + section.sh_size;
           at += sizeof(Elf32_Dyn)) {
        Elf32_Dyn entry;
        if (bytes.Read(at, &entry) && entry.d_tag == DT_NEEDED) {
          image->imports.push_back(bytes.Text(strings.sh_offset + entry.d_un.d_val));
        }
      }
    }
  }
  return true;
}

#endif

} // namespace sehost
