// Replays inputs through a fuzz target's LLVMFuzzerTestOneInput without
// libFuzzer, so the g++ builds run a target's corpus under ctest. Arguments
// are files or directories (every regular file inside); a path that does not
// exist, or no input at all, is a failure, so that a missing corpus does not
// pass silently.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace
{
    void Replay(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
}

int main(int argc, char** argv)
{
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::filesystem::path path(argv[i]);
        if (!std::filesystem::exists(path))
        {
            std::cerr << "No such corpus: " << path << std::endl;
            return 1;
        }
        if (std::filesystem::is_directory(path))
        {
            for (const auto& entry : std::filesystem::directory_iterator(path))
            {
                if (entry.is_regular_file())
                {
                    Replay(entry.path());
                    ++count;
                }
            }
        }
        else
        {
            Replay(path);
            ++count;
        }
    }
    std::cout << "Replayed " << count << " inputs" << std::endl;
    return count != 0 ? 0 : 1;
}
