// MD5 engine internals shared by the engine and the signature code.
#ifndef KORVAL_MD5_MD5_H
#define KORVAL_MD5_MD5_H

#include <stdint.h>

#include "korval.h"

namespace korval {

// Applies the MD5 compression function to one 64-byte block at any address
// and adds the result into context->chain.
void md5_consume_block(md5_context *context, const uint8_t *block);

} // namespace korval

#endif
