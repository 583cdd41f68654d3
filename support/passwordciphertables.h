// The fixed tables of PasswordCipher, shared by every program that exchanges
// values encrypted with it. Read-only data for any thread.
#pragma once

struct PasswordCipherTables {
    unsigned char offsets[8];
    unsigned char permutation[8];
    unsigned char box0[16];
    unsigned char box1[16];
    unsigned char decryptBox1[8];
};

extern const PasswordCipherTables kPasswordCipherTables;
