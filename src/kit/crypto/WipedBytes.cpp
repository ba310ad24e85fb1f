#include "kit/crypto/WipedBytes.h"

namespace kestrovalen {

void secureWipe(QByteArray& bytes)
{
    // constData() never detaches, so this reaches the buffer that is freed.
    // Literals and raw data have no buffer of their own and are left alone.
    if (!bytes.isEmpty() && bytes.data_ptr().isMutable())
        secureWipe(const_cast<char*>(bytes.constData()), size_t(bytes.size()));
    bytes.clear();
}

} // namespace kestrovalen
