#pragma once

namespace VdiCommon
{
    namespace PluginBridge
    {
        namespace Definitions
        {
            // The media bridge executable, relative to the plug-in's directory.
            constexpr const char* c_mediaExeNameMac = "MediaBridge";
            constexpr const char* c_mediaExeNameWin = "CitrixMediaBridge/MediaBridge.exe";
        }
    }
}
