#include "support/passwordciphertables.h"

// These values must never change: passwords and challenge answers stored or
// exchanged by earlier runs were made with them. The boxes are permutations of
// 0..15; the decryption entries repeat entries 4 to 11 of the second box,
// because the rounds undo each other only when both directions see the same
// boxes.
const PasswordCipherTables kPasswordCipherTables = {
    /* byte offsets  */ {3, 5, 0, 6, 2, 7, 1, 4},
    /* bit order     */ {6, 3, 0, 5, 7, 1, 4, 2},
    /* first box     */ {12, 5, 9, 0, 14, 3, 10, 7, 1, 15, 6, 11, 4, 8, 13, 2},
    /* second box    */ {7, 13, 2, 10, 0, 9, 15, 4, 11, 6, 1, 14, 5, 12, 8, 3},
    /* decrypt 4..11 */ {0, 9, 15, 4, 11, 6, 1, 14},
};
