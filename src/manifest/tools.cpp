// ManifestTools: the one export for manifests, dispatching by operation.
#include "manifest/manifest.h"

#include "korval.h"

extern "C" KORVAL_API int32_t KORVAL_CALL ManifestTools(int32_t operation, const char *folder,
                                                        char *out) {
    // Any other operation reads, writes and changes nothing.
    if (folder == nullptr)
        return 0;
    switch (operation) {
    case ::ManifestBuild:
        return korval::ManifestBuild(folder);
    case ::ManifestVerify:
        return out == nullptr ? 0 : korval::ManifestVerify(folder, out);
    case ::ManifestVerifyFiles:
        return out == nullptr ? 0 : korval::ManifestVerifyFiles(folder, out);
    default:
        return 0;
    }
}
