// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace vornik::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

    // Writes `content` to `name` inside the folder (parents created).
    void write(const std::string& name, const std::string& content) const;
    // Reads the whole file `name`.
    std::string read(const std::string& name) const;

private:
    std::filesystem::path m_path;
};

}  // namespace vornik::test
