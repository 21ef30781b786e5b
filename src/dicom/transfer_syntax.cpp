/*
 * Answers questions about a transfer syntax UID from one constant table. Each public function goes
 * through findTransferSyntax, directly or by way of transferSyntaxKind, so a syntax added to the
 * table is known to all of them at once. A UID outside the table is of kind Other and counts as
 * neither native, lossy nor JPEG 2000. Nothing here changes state, so calls may come in any order.
 */
#include "dicom/transfer_syntax.h"

#include "base/text.h"

namespace talvo {
namespace {

struct TransferSyntax {
    const char* uid;
    TransferSyntaxKind kind;
    bool lossy;
};

// A UID that permits both lossy and lossless streams is marked lossy, because the UID alone cannot
// tell which was used. The UIDs are distinct, so row order does not affect the result.
constexpr TransferSyntax kTransferSyntaxes[] = {
    {kImplicitLittleUid, TransferSyntaxKind::ImplicitLittle, false},
    {kExplicitLittleUid, TransferSyntaxKind::ExplicitLittle, false},
    {kDeflatedUid, TransferSyntaxKind::Deflated, false},
    {kBigEndianUid, TransferSyntaxKind::BigEndian, false},
    {"1.2.840.10008.1.2.4.50", TransferSyntaxKind::Jpeg, true},       // baseline, 8 bit
    {"1.2.840.10008.1.2.4.51", TransferSyntaxKind::Jpeg, true},       // extended, 12 bit
    {"1.2.840.10008.1.2.4.57", TransferSyntaxKind::Jpeg, false},      // lossless, any predictor
    {"1.2.840.10008.1.2.4.70", TransferSyntaxKind::Jpeg, false},      // lossless, first-order prediction
    {"1.2.840.10008.1.2.4.80", TransferSyntaxKind::JpegLs, false},    // lossless
    {"1.2.840.10008.1.2.4.81", TransferSyntaxKind::JpegLs, true},     // near-lossless
    {"1.2.840.10008.1.2.4.90", TransferSyntaxKind::Jpeg2000, false},  // lossless only
    {"1.2.840.10008.1.2.4.91", TransferSyntaxKind::Jpeg2000, true},   // lossy or lossless
    {"1.2.840.10008.1.2.4.201", TransferSyntaxKind::Htj2k, false},    // lossless only
    {"1.2.840.10008.1.2.4.202", TransferSyntaxKind::Htj2k, false},    // lossless only, RPCL
    {"1.2.840.10008.1.2.4.203", TransferSyntaxKind::Htj2k, true},     // lossy or lossless
    {"1.2.840.10008.1.2.5", TransferSyntaxKind::Rle, false},
};

// The pointer leads into the constant table and stays valid for the whole run; null means the UID
// is not listed.
const TransferSyntax* findTransferSyntax(const char* uid) noexcept {
    for (const TransferSyntax& t : kTransferSyntaxes)
        if (sameText(uid, t.uid)) return &t;
    return nullptr;
}

}  // namespace

TransferSyntaxKind transferSyntaxKind(const char* uid) noexcept {
    const TransferSyntax* t = findTransferSyntax(uid);
    return t ? t->kind : TransferSyntaxKind::Other;
}

bool isNativeLittleEndian(const char* uid) noexcept {
    const TransferSyntaxKind kind = transferSyntaxKind(uid);
    return kind == TransferSyntaxKind::ImplicitLittle || kind == TransferSyntaxKind::ExplicitLittle;
}

// False also covers an unlisted UID, so it does not prove that the pixels are lossless.
bool isLossyTransferSyntax(const char* uid) noexcept {
    const TransferSyntax* t = findTransferSyntax(uid);
    return t && t->lossy;
}

// The kind is enough here because the High-Throughput rows carry a kind of their own.
bool isJpeg2000(const char* uid) noexcept { return transferSyntaxKind(uid) == TransferSyntaxKind::Jpeg2000; }

}  // namespace talvo
