// What the built plug-in offers the process that loads it: its dynamic symbol table, read
// from the ELF file itself. Anything besides the entry could bind to another library's
// copy of the same name (a template instance, a type's information) and mix two builds.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Exported {
  std::string name;
  unsigned char type = 0;
};

// The defined symbols of the dynamic symbol table that another object can bind to. Empty
// with a failure added when the file is no 64-bit little-endian ELF or has no such table.
std::vector<Exported> exportedSymbols(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Exported> found;
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof header) {
    ADD_FAILURE() << file << ": not an ELF file";
    return found;
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr) > bytes.size()) {
    ADD_FAILURE() << file << ": not a 64-bit little-endian ELF file with section headers";
    return found;
  }
  const auto section = [&](size_t i) {
    Elf64_Shdr s{};
    std::memcpy(&s, bytes.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr names = section(symbols.sh_link);
    if (symbols.sh_offset + symbols.sh_size > bytes.size() || names.sh_offset + names.sh_size > bytes.size()) break;
    // Entry 0 is the null symbol.
    for (size_t k = 1; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym{};
      std::memcpy(&sym, bytes.data() + symbols.sh_offset + k * sizeof sym, sizeof sym);
      const unsigned char binding = ELF64_ST_BIND(sym.st_info);
      const bool bindable = binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
      const unsigned char visibility = ELF64_ST_VISIBILITY(sym.st_other);
      if (sym.st_shndx == SHN_UNDEF || !bindable || (visibility != STV_DEFAULT && visibility != STV_PROTECTED)) continue;
      if (sym.st_name >= names.sh_size) continue;
      found.push_back({std::string(bytes.data() + names.sh_offset + sym.st_name), ELF64_ST_TYPE(sym.st_info)});
    }
    return found;
  }
  ADD_FAILURE() << file << ": no dynamic symbol table";
  return found;
}

TEST(PluginExportsTest, TheLibraryExportsTheEntryAlone) {
  const std::vector<Exported> exported = exportedSymbols(QW_PLUGIN_PATH);
  std::string listed;
  for (const Exported& e : exported) listed += "\n  " + e.name;
  ASSERT_EQ(exported.size(), 1u) << "exported:" << listed;
  EXPECT_EQ(exported.front().name, "c4d_main");
  EXPECT_EQ(exported.front().type, STT_FUNC);
}

}  // namespace
