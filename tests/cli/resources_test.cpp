// What the executable carries: the embedded property list, and the entitlements it is
// signed with.
#include <elf.h>
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(std::filesystem::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The bytes of the named section of a 64-bit ELF file; none when it has no such section.
std::optional<std::string> elf_section(const std::string& image, const std::string& name) {
    Elf64_Ehdr header;
    if (image.size() < sizeof header) return std::nullopt;
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return std::nullopt;
    const auto section = [&](std::size_t index) {
        Elf64_Shdr entry;
        std::memcpy(&entry, image.data() + header.e_shoff + index * header.e_shentsize, sizeof entry);
        return entry;
    };
    if (header.e_shoff + std::size_t{header.e_shnum} * header.e_shentsize > image.size()) return std::nullopt;
    const Elf64_Shdr names = section(header.e_shstrndx);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr entry = section(i);
        if (names.sh_offset + entry.sh_name >= image.size()) continue;
        if (image.c_str() + names.sh_offset + entry.sh_name != name) continue;
        if (entry.sh_offset + entry.sh_size > image.size()) return std::nullopt;
        return image.substr(entry.sh_offset, entry.sh_size);
    }
    return std::nullopt;
}

// The key and value elements of a property list's dictionary, in order.
std::vector<std::pair<std::string, std::string>> plist_entries(const std::string& plist) {
    std::vector<std::pair<std::string, std::string>> entries;
    const std::regex entry(R"(<key>([^<]*)</key>\s*(<string>([^<]*)</string>|<(true|false)/>))");
    for (std::sregex_iterator it(plist.begin(), plist.end(), entry), end; it != end; ++it)
        entries.emplace_back((*it)[1], (*it)[3].matched ? (*it)[3].str() : (*it)[4].str());
    return entries;
}

TEST(Resources, TheExecutableCarriesThePropertyList) {
    const std::string plist = read_file(std::string(SOURCE_DIR) + "/resources/Info.plist");
    ASSERT_FALSE(plist.empty());
    const auto embedded = elf_section(read_file(test_support::tool_path()), "__info_plist");
    ASSERT_TRUE(embedded) << "no __info_plist section in " << test_support::tool_path();
    EXPECT_EQ(*embedded, plist);
}

TEST(Resources, ThePropertyListNamesTheToolAndItsUse) {
    const std::string plist = read_file(std::string(SOURCE_DIR) + "/resources/Info.plist");
    EXPECT_NE(plist.find("<plist version=\"1.0\">"), std::string::npos);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"CFBundleIdentifier", "com.vostrel.meeting-audio"},
        {"CFBundleName", "Tavrel Audio"},
        {"NSAudioCaptureUsageDescription", "Tavrel仅收取选定腾讯会议的声音，用于实时翻译。"},
        {"NSMicrophoneUsageDescription", "Tavrel从专用进程声音接口读取会议原声，不读取实体麦克风。"},
    };
    EXPECT_EQ(plist_entries(plist), expected);
}

TEST(Resources, EntitlementsClaimAudioInputAndKeepTheRuntimeProtections) {
    const std::string text = read_file(std::string(SOURCE_DIR) + "/resources/meeting-audio.entitlements");
    const auto entries = plist_entries(text);
    EXPECT_EQ(entries,
              (std::vector<std::pair<std::string, std::string>>{{"com.apple.security.device.audio-input", "true"}}));
    // Any of these would let foreign code borrow the tool's capture permission.
    for (const char* key : {"allow-jit", "allow-unsigned-executable-memory", "disable-library-validation"})
        EXPECT_EQ(text.find(std::string("<key>com.apple.security.cs.") + key), std::string::npos) << key;
}

}  // namespace
