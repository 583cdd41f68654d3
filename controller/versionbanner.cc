/*
 * Builds the banner by appending fixed notice lines, a line chosen by mode and the ident's two
 * strings to the caller's buffer, whose former content is dropped.
 */
#include "controller/versionbanner.h"

#include <openssl/opensslv.h>

const Ident TqdctlIdent = {"@(#)TQDCTL/LINUX26X86_64/2026.1/2972966", "2026/06/10"};

void VersionBanner::Print(const Ident& id, StrBuf* out, int mode) {
    out->Clear();
    out->Append("This product includes software developed by the OpenSSL Project\n");
    out->Append("for use in the OpenSSL Toolkit (https://www.openssl.org/)\n");
    out->Append("Version of OpenSSL Libraries: " OPENSSL_VERSION_TEXT "\n");
    out->Append("these licenses and others.\n");
    if (mode == 0) out->Append("Parallel sync threading built-in.\n");
    else if (mode == 2) out->Append("Using no memory manager.\n");
    out->Append("Rev. ");
    // Skips the marker's four bytes, so "@(#)TQDCTL/..." prints from "TQDCTL"; an ident must be at
    // least that long.
    out->Append(id.ident + 4);
    out->Append(" (");
    out->Append(id.buildDate);
    out->Append(").\n");
}
