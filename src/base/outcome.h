// Outcomes: one code for each failure and each detail line a user reads, with the key the page translates by
// and the Chinese sentence, in one table; and the message buffer that carries a code beside its sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace talvo {

enum class Outcome : uint16_t {
    ok,
    outOfMemory,
    elementOutOfBounds,
    splitFrameFailed,
    decodeFailed,
    notDicom,
    pixelDataMissing,
    pixelDataShort,
    frameOutOfRange,
    zipWriteFailed,
    zipCreateFailed,
    offsetTableMismatch,
    unsupportedSyntax,
    encapsulationFailed,
    rleSegmentOffset,
    rleSegmentTruncated,
    rleShortOutput,
    unreadableDicomSkipped,
    multiFrameSplit,
    multiFrameSkippedFrames,
    rowsColumnsMissing,
    fragmentNotItem,
    noFragments,
    markerFrameCountMismatch,
    fragmentCountMismatch,
    pixelDataShortFrames,
    undefinedLengthSkipFailed,
    multiFrameSyntaxUnsupported,
    splitFailed,
    openedNestedArchives,
    archiveOpenFailed,
    entryExtractFailed,
    pixelDataPastEnd,
    samplesPerPixelUnsupported,
    rleHeaderShort,
    rleSegmentCount,
    rleSamplesUnsupported,
    rleSegmentsBits,
    rleSegmentsBitsSamples,
    winsockFailed,
    tokenFailed,
    tempFolderFailed,
    socketFailed,
    portBindFailed,
    listenFailed,
    threadFailed,
    shareNeedsArchive,
    zipFinishFailed,
    noImageWritten,
    overMemoryBudget,
    colourSkipped,
    noGrayscaleDicom,
    targetTooSmall,
    burnedInAnnotation,
    valueNotConforming,
    multiFrame,
    notEncapsulated,
    unknownItemType,
    itemLengthInvalid,
    fragmentLengthInvalid,
    colourMultiFrame,
    implicitMultiFrame,
    bigEndianMultiFrame,
    multiFrameRowsColumnsMissing,
    multiFrameBitsAllocated,
    notSplittable,
    sharedGroupsFailed,
    perFrameGroupsFailed,
    perFrameCountMismatch,
    sequenceTooDeep,
    sequenceUnterminated,
    sequenceNotItem,
    itemPastEnd,
    itemTooDeep,
    itemUnterminated,
    itemUnknownDelimiter,
    nestedItemOutOfBounds,
    elementHeaderShort,
    elementPastEnd,
    syntaxNeedsNoTranscode,
    multiFrameSkipped,
    charsetDeclaredUtf8,
    charsetDeclaredGb18030,
    charsetUnknownKept,
    nestedDeflated,
    bigEndianUnsupported,
    colourSkippedKeepColour,
    strayItemsDropped,
    sequenceDropped,
    mediaDirectorySkipped,
    metaUndefinedLength,
    deflatedStart,
    deflatedInflateFailed,
    archiveReadStopped,
    dicomSkippedByName,
    nestedOverBudget,
    unreadableBecause,
    unreadable,
    nestedArchiveBroken,
    nestedTooDeep,
    folderOpenFailed,
    folderUnreadable,
    nestedNotOpened,
    archiveHandleFailed,
    nestedArchiveOpenFailed,
    entryReadFailed,
    entryTooLarge,
    noPixelData,
    differsFrom,
    lengthDiffers,
    packageEntryUnreadable,
    packageOpenFailed,
    notOurPackage,
    linesOmitted,
    jobFailed,
    overwritesInput,
    foreignFile,
    noRandom,
    entryUnreadable,
    slicePlace,
    bigEndianConvertFailed,
    implicitConvertFailed,
    structureError,
    convertFailed,
    positionsFromGroups,
    positionsFromFilePosition,
    positionsFromOrigin,
    positionsMissingOrientation,
    positionsMissingSpacing,
    positionsMissingBoth,
    positionsNotInGroups,
    codecFailed,
    codecEmptyInput,
    codecBitsAllocated,
    codecComponentCount,
    codecOutOfMemory,
    codecCannotCreateDecoder,
    codecCannotSetSourceBuffer,
    codecHeaderRejected,
    codecCannotReadFrameInfo,
    codecMultiComponent,
    codecComponentsSamplesPerPixel,
    codecCannotReadInterleaveMode,
    codecRowsHeader,
    codecColumnsHeader,
    codecBitsPerSampleOutOfRange,
    codecPrecisionNeeds16,
    codecCannotSizeDestination,
    codecOutputTooSmall,
    codecDecodeFailed,
    codecNotColour,
    codecNonPositiveDimensions,
    codecPrecisionOutOfRange,
    codecDecompressFailed,
    codecNoSizSegment,
    codecSubsampled,
    codecTooManySamples,
    codecTooManyTiles,
    codecCannotSetUpDecoder,
    codecCannotCreateStream,
    codecImageDiffersFromSiz,
    codecComponentDiffersFromSiz,
    codecMissingTileData,
    codecComponentEmpty,
    codecComponentSize,
    noCodec,
    itemInDataSet,
    severalOffsetEntries,
    entryPlace,
    notRegularFile,
    emptyFile,
    fileTooLarge,
    cannotOpen,
    readIncomplete,
    valueLeftOut,
    valueEmptied,
    valueMarkedYes,
    eitherOr,
    encapsulatedInNative,
    count
};

// One row per outcome. The sentence's {0}, {1}, ... are its arguments in order.
// Room for a failure's sentence with its code and arguments, nested messages and a library's own text included:
// every buffer a failure is written into and passed on in. Smaller ones keep the sentence and lose the code.
inline constexpr size_t kMessageCapacity = 1024;

struct OutcomeText {
    Outcome code;
    const char* key;
    const char* zh;
};
const OutcomeText& outcomeText(Outcome code) noexcept;
// Every row, in the order of the enumeration (for tests and the page's dictionary check).
const OutcomeText* outcomeTable(size_t& count) noexcept;

// A register number shown as four upper-case hex digits, as DICOM tags are written: "(0008,0005)".
struct Hex4 {
    unsigned value;
};

// A message buffer passed on as an argument: its sentence goes into the new one, and its code (when it carries
// one) into the arguments. `shown` replaces the sentence's text when the caller cleaned it for display.
struct MessageRef {
    const char* buffer;
    size_t cap;
    const char* shown = nullptr;
};

// One argument as the renderer takes it: text for the sentence, and the nested outcome's JSON when it has one.
struct OutcomeArg {
    const char* text = "";
    size_t length = 0;
    const char* coded = nullptr;  // {"code":...,"args":[...]} of a message argument
    size_t codedLength = 0;
    bool plain = false;  // library or file text: cleaned before it goes into the JSON
    char own[96] = {};   // a number's digits, or a nested code's JSON
};

void setArg(OutcomeArg& arg, const char* text) noexcept;
void setArg(OutcomeArg& arg, long long value) noexcept;
void setArg(OutcomeArg& arg, unsigned long long value) noexcept;
void setArg(OutcomeArg& arg, Hex4 value) noexcept;
void setArg(OutcomeArg& arg, Outcome code) noexcept;
void setArg(OutcomeArg& arg, MessageRef message) noexcept;

template <typename A>
void toArg(OutcomeArg& arg, const A& value) noexcept {
    if constexpr (std::is_array_v<A>)
        setArg(arg, MessageRef{value, std::extent_v<A>});
    else if constexpr (std::is_same_v<A, bool>)
        setArg(arg, static_cast<long long>(value));
    else if constexpr (std::is_integral_v<A> && std::is_signed_v<A>)
        setArg(arg, static_cast<long long>(value));
    else if constexpr (std::is_integral_v<A>)
        setArg(arg, static_cast<unsigned long long>(value));
    else
        setArg(arg, value);
}

// Renders the code's sentence with its arguments into out (cut to cap as formatInto cuts, never inside a
// UTF-8 character), then, when room is left after its terminator, the code and arguments as JSON with a check
// of the sentence, so that whoever passes the buffer on passes the code too. A reader of the buffer as a C
// string sees today's sentence only.
void writeOutcome(char* out, size_t cap, Outcome code, const OutcomeArg* args, size_t count) noexcept;

// The JSON ({"code":"...","args":[...]}) a message buffer carries beside its sentence, or null when it carries
// none or its sentence was changed since: a buffer written by other means has no code.
const char* outcomeJson(const char* buffer, size_t cap) noexcept;

// Copies a message buffer with its code; a cut sentence loses the code.
void copyMessage(char* out, size_t cap, const char* source, size_t sourceCap) noexcept;

// Writes the code's sentence and code into err and returns rc, for `return fail(err, cap, -1, Outcome::x, ...)`.
template <typename... A>
int fail(char* err, size_t cap, int rc, Outcome code, const A&... args) noexcept {
    if constexpr (sizeof...(A) == 0) {
        writeOutcome(err, cap, code, nullptr, 0);
    } else {
        OutcomeArg list[sizeof...(A)];
        size_t i = 0;
        (toArg(list[i++], args), ...);
        writeOutcome(err, cap, code, list, sizeof...(A));
    }
    return rc;
}

// Passes a message buffer on with its code, for `return fail(err, cap, -1, MessageRef{reason, sizeof reason})`.
inline int fail(char* err, size_t cap, int rc, MessageRef message) noexcept {
    copyMessage(err, cap, message.buffer, message.cap);
    return rc;
}

// Appends a JSON string of text (quotes, backslashes escaped; control and hidden characters as "?"; leading and
// trailing blanks dropped when trim) to out at used; false when it does not fit.
bool appendJsonString(char* out, size_t cap, size_t& used, const char* text, size_t length, bool trim) noexcept;

}  // namespace talvo
