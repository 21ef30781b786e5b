// The outcome table and the one place a code and its arguments become a sentence and its JSON.
#include "base/outcome.h"

#include <cstdio>
#include <cstring>

#include "base/fail.h"
#include "base/text.h"

namespace talvo {

namespace {

// The sentences are those the report has always written, byte for byte: tests and users' logs rely on them.
// The page has the same keys in its OUTCOMES table, in each of its languages.
constexpr OutcomeText kOutcomes[] = {
    {Outcome::ok, "ok", ""},
    {Outcome::outOfMemory, "out_of_memory", "内存不足"},
    {Outcome::elementOutOfBounds, "element_out_of_bounds", "元素长度越界"},
    {Outcome::splitFrameFailed, "split_frame_failed", "多帧拆分失败（第 {0} 帧）：{1}"},
    {Outcome::decodeFailed, "decode_failed", "解码失败"},
    {Outcome::notDicom, "not_dicom", "不是 DICOM 文件"},
    {Outcome::pixelDataMissing, "pixel_data_missing", "找不到 PixelData"},
    {Outcome::pixelDataShort, "pixel_data_short", "PixelData 长度不足"},
    {Outcome::frameOutOfRange, "frame_out_of_range", "帧号越界"},
    {Outcome::zipWriteFailed, "zip_write_failed", "写入 ZIP 失败：{0}"},
    {Outcome::zipCreateFailed, "zip_create_failed", "无法创建输出 ZIP：{0}"},
    {Outcome::offsetTableMismatch, "offset_table_mismatch", "基本偏移表和碎片对不上"},
    {Outcome::unsupportedSyntax, "unsupported_syntax", "不支持的传输语法：{0}"},
    {Outcome::encapsulationFailed, "encapsulation_failed", "封装解析失败：{0}"},
    {Outcome::rleSegmentOffset, "rle_segment_offset", "RLE 第 {0} 段偏移非法"},
    {Outcome::rleSegmentTruncated, "rle_segment_truncated", "RLE 段被截断"},
    {Outcome::rleShortOutput, "rle_short_output", "RLE 解出的字节数不足（{0}/{1}）"},
    {Outcome::unreadableDicomSkipped, "unreadable_dicom_skipped", "不是可读的 DICOM 文件，已略过"},
    {Outcome::multiFrameSplit, "multi_frame_split", "多帧文件已拆成 {0} 层（{1}）"},
    {Outcome::multiFrameSkippedFrames, "multi_frame_skipped_frames", "多帧文件已跳过：{0} 帧（{1}）"},
    {Outcome::rowsColumnsMissing, "rows_columns_missing", "缺少 Rows/Columns"},
    {Outcome::fragmentNotItem, "fragment_not_item", "封装数据里出现非 Item 标签"},
    {Outcome::noFragments, "no_fragments", "封装数据里没有碎片"},
    {Outcome::markerFrameCountMismatch, "marker_frame_count_mismatch", "按标记切分后的帧数和 NumberOfFrames 不一致"},
    {Outcome::fragmentCountMismatch, "fragment_count_mismatch", "没有基本偏移表，碎片数也和帧数对不上"},
    {Outcome::pixelDataShortFrames, "pixel_data_short_frames", "PixelData 长度不够 {0} 帧"},
    {Outcome::undefinedLengthSkipFailed, "undefined_length_skip_failed", "跳过未定长度元素失败：{0}"},
    {Outcome::multiFrameSyntaxUnsupported, "multi_frame_syntax_unsupported", "多帧里的传输语法不支持：{0}"},
    {Outcome::splitFailed, "split_failed", "多帧拆分失败：{0}"},
    {Outcome::openedNestedArchives, "opened_nested_archives", "外层没有 DICOM，已尝试展开内嵌压缩包"},
    {Outcome::archiveOpenFailed, "archive_open_failed", "打不开压缩包：{0}"},
    {Outcome::entryExtractFailed, "entry_extract_failed", "解压条目失败：{0}"},
    {Outcome::pixelDataPastEnd, "pixel_data_past_end", "PixelData 超出文件尾部"},
    {Outcome::samplesPerPixelUnsupported, "samples_per_pixel_unsupported", "SamplesPerPixel {0} 不支持"},
    {Outcome::rleHeaderShort, "rle_header_short", "RLE 头不足 64 字节"},
    {Outcome::rleSegmentCount, "rle_segment_count", "RLE 段数非法：{0}"},
    {Outcome::rleSamplesUnsupported, "rle_samples_unsupported", "RLE 不支持 SamplesPerPixel {0}"},
    {Outcome::rleSegmentsBits, "rle_segments_bits", "RLE 段数 {0} 与 BitsAllocated {1} 不匹配"},
    {Outcome::rleSegmentsBitsSamples, "rle_segments_bits_samples",
     "RLE 段数 {0} 与 BitsAllocated {1}、SamplesPerPixel {2} 不匹配"},
    {Outcome::winsockFailed, "winsock_failed", "Winsock 初始化失败"},
    {Outcome::tokenFailed, "token_failed", "无法生成访问令牌"},
    {Outcome::tempFolderFailed, "temp_folder_failed", "无法创建临时文件夹"},
    {Outcome::socketFailed, "socket_failed", "无法创建监听套接字"},
    {Outcome::portBindFailed, "port_bind_failed", "端口被占用或无法绑定"},
    {Outcome::listenFailed, "listen_failed", "无法监听端口"},
    {Outcome::threadFailed, "thread_failed", "无法创建服务线程"},
    {Outcome::shareNeedsArchive, "share_needs_archive", "分享模式请使用 ZIP / RAR 压缩包"},
    {Outcome::zipFinishFailed, "zip_finish_failed", "输出 ZIP 收尾失败"},
    {Outcome::noImageWritten, "no_image_written", "没有写出任何图像"},
    {Outcome::overMemoryBudget, "over_memory_budget",
     "图像需要约 {0} MiB 内存（解码后的像素与解码器缓冲），超过内存预算 {1} MiB"},
    {Outcome::colourSkipped, "colour_skipped", "彩色图像已跳过"},
    {Outcome::noGrayscaleDicom, "no_grayscale_dicom", "压缩包里没有可用的灰度 DICOM"},
    {Outcome::targetTooSmall, "target_too_small", "目标体积太小，已用最大降采样（{0}×，每 {1} 层取 1 层）"},
    {Outcome::burnedInAnnotation, "burned_in_annotation",
     "部分图像标记为含有烧录文字（BurnedInAnnotation = "
     "YES）：像素中可能显示患者姓名等信息，本程序不清除像素中的文字，分享前请逐层检查"},
    {Outcome::valueNotConforming, "value_not_conforming", "{0} ({1},{2})：{3} 层的值不符合 {4} 格式，已{5}"},
    {Outcome::multiFrame, "multi_frame", "多帧"},
    {Outcome::notEncapsulated, "not_encapsulated", "像素数据不是封装格式"},
    {Outcome::unknownItemType, "unknown_item_type", "封装数据里出现未知 Item 类型"},
    {Outcome::itemLengthInvalid, "item_length_invalid", "Item 长度非法"},
    {Outcome::fragmentLengthInvalid, "fragment_length_invalid", "封装 Item 长度非法"},
    {Outcome::colourMultiFrame, "colour_multi_frame", "彩色多帧"},
    {Outcome::implicitMultiFrame, "implicit_multi_frame", "隐式 VR 的多帧文件暂不支持"},
    {Outcome::bigEndianMultiFrame, "big_endian_multi_frame", "Big Endian 多帧暂不支持"},
    {Outcome::multiFrameRowsColumnsMissing, "multi_frame_rows_columns_missing", "多帧文件缺少 Rows/Columns"},
    {Outcome::multiFrameBitsAllocated, "multi_frame_bits_allocated", "多帧文件的 BitsAllocated 不是 8 或 16"},
    {Outcome::notSplittable, "not_splittable", "不是可拆的多帧文件"},
    {Outcome::sharedGroupsFailed, "shared_groups_failed", "Shared Functional Groups (5200,9229) 解析失败"},
    {Outcome::perFrameGroupsFailed, "per_frame_groups_failed", "Per-frame Functional Groups (5200,9230) 解析失败"},
    {Outcome::perFrameCountMismatch, "per_frame_count_mismatch", "Per-frame 功能组有 {0} 项，NumberOfFrames 是 {1}"},
    {Outcome::sequenceTooDeep, "sequence_too_deep", "序列嵌套超过 32 层"},
    {Outcome::sequenceUnterminated, "sequence_unterminated", "序列没有结束符"},
    {Outcome::sequenceNotItem, "sequence_not_item", "序列里出现非 Item 元素"},
    {Outcome::itemPastEnd, "item_past_end", "Item 长度超出文件尾部"},
    {Outcome::itemTooDeep, "item_too_deep", "Item 嵌套超过 32 层"},
    {Outcome::itemUnterminated, "item_unterminated", "Item 没有结束符"},
    {Outcome::itemUnknownDelimiter, "item_unknown_delimiter", "Item 里出现未知 FFFE 元素"},
    {Outcome::nestedItemOutOfBounds, "nested_item_out_of_bounds", "嵌套 Item 长度越界"},
    {Outcome::elementHeaderShort, "element_header_short", "元素头不完整"},
    {Outcome::elementPastEnd, "element_past_end", "元素长度超出文件尾部"},
    {Outcome::syntaxNeedsNoTranscode, "syntax_needs_no_transcode", "不需要转换的传输语法：{0}"},
    {Outcome::multiFrameSkipped, "multi_frame_skipped", "多帧文件已跳过（{0}）"},
    {Outcome::charsetDeclaredUtf8, "charset_declared_utf8", "未声明字符集，文字是 UTF-8，已声明 ISO_IR 192"},
    {Outcome::charsetDeclaredGb18030, "charset_declared_gb18030", "未声明字符集，文字是 GB18030 中文，已声明 GB18030"},
    {Outcome::charsetUnknownKept, "charset_unknown_kept", "未声明字符集，文字既非 UTF-8 也非 GB18030 中文，原样保留"},
    {Outcome::nestedDeflated, "nested_deflated", "嵌套的 Deflated 文件暂不处理"},
    {Outcome::bigEndianUnsupported, "big_endian_unsupported", "Big Endian 暂不支持（极少见）"},
    {Outcome::colourSkippedKeepColour, "colour_skipped_keep_colour", "彩色图像已跳过（需要时加 --keep-color）"},
    {Outcome::strayItemsDropped, "stray_items_dropped", "已略去数据集顶层的游离条目"},
    {Outcome::sequenceDropped, "sequence_dropped", "无法重新编码的序列已略去（{0},{1}）"},
    {Outcome::mediaDirectorySkipped, "media_directory_skipped", "目录索引文件（DICOMDIR），已略过"},
    {Outcome::metaUndefinedLength, "meta_undefined_length", "meta group 里有未定长度元素"},
    {Outcome::deflatedStart, "deflated_start", "Deflated 数据集起点异常"},
    {Outcome::deflatedInflateFailed, "deflated_inflate_failed", "Deflated 解压失败（数据损坏或超出上限）"},
    {Outcome::archiveReadStopped, "archive_read_stopped", "压缩包读到第 {0} 个条目时出错，其余内容未处理：{1}"},
    {Outcome::dicomSkippedByName, "dicom_skipped_by_name",
     "按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）"},
    {Outcome::nestedOverBudget, "nested_over_budget",
     "未处理：需要约 {0} MiB 内存，与已打开的内嵌压缩包（{1} MiB）合计超过内存预算 {2} MiB"},
    {Outcome::unreadableBecause, "unreadable_because", "无法读取：{0}"},
    {Outcome::unreadable, "unreadable", "无法读取"},
    {Outcome::nestedArchiveBroken, "nested_archive_broken", "内嵌压缩包打不开：{0}"},
    {Outcome::nestedTooDeep, "nested_too_deep", "内嵌压缩包未展开（只展开一层内嵌压缩包）"},
    {Outcome::folderOpenFailed, "folder_open_failed", "打不开目录：{0}"},
    {Outcome::folderUnreadable, "folder_unreadable", "无法打开文件夹"},
    {Outcome::nestedNotOpened, "nested_not_opened", "内嵌压缩包未展开（外层已有 DICOM 文件）"},
    {Outcome::archiveHandleFailed, "archive_handle_failed", "无法创建 libarchive 句柄"},
    {Outcome::nestedArchiveOpenFailed, "nested_archive_open_failed", "打不开内嵌压缩包：{0}"},
    {Outcome::entryReadFailed, "entry_read_failed", "读取条目失败：{0}"},
    {Outcome::entryTooLarge, "entry_too_large", "条目过大：超过 {0} 字节"},
    {Outcome::noPixelData, "no_pixel_data", "没有 PixelData"},
    {Outcome::differsFrom, "differs_from", "第 {0} 字节起不同"},
    {Outcome::lengthDiffers, "length_differs", "长度 {0} 字节，来源 {1} 字节"},
    {Outcome::packageEntryUnreadable, "package_entry_unreadable", "包内条目无法读取"},
    {Outcome::packageOpenFailed, "package_open_failed", "无法打开输出包：{0}"},
    {Outcome::notOurPackage, "not_our_package", "不是本程序生成的包：{0}（先写原始输入，再写输出包）"},
    {Outcome::linesOmitted, "lines_omitted", "……另有 {0} 条明细未列出"},
    {Outcome::jobFailed, "job_failed", "处理失败"},
    {Outcome::overwritesInput, "overwrites_input", "输出文件不能覆盖输入：{0}"},
    {Outcome::foreignFile, "foreign_file", "输出文件已存在，且不是本程序生成的包：{0}"},
    {Outcome::noRandom, "no_random", "无法从系统取得随机数，未生成分享包"},
    {Outcome::entryUnreadable, "entry_unreadable", "条目无法读取"},
    {Outcome::slicePlace, "slice_place", "第 {0} 层"},
    {Outcome::bigEndianConvertFailed, "big_endian_convert_failed", "Big Endian 转换失败"},
    {Outcome::implicitConvertFailed, "implicit_convert_failed", "隐式 VR 转换失败"},
    {Outcome::structureError, "structure_error", "结构错误"},
    {Outcome::convertFailed, "convert_failed", "{0}：{1}"},
    {Outcome::positionsFromGroups, "positions_from_groups", "几何取自功能组"},
    {Outcome::positionsFromFilePosition, "positions_from_file_position", "几何由顶层位置推算"},
    {Outcome::positionsFromOrigin, "positions_from_origin", "文件没有位置，从原点 0\\0\\0 起沿层法向排列"},
    {Outcome::positionsMissingOrientation, "positions_missing_orientation", "未推算位置：缺少方向"},
    {Outcome::positionsMissingSpacing, "positions_missing_spacing", "未推算位置：缺少层距"},
    {Outcome::positionsMissingBoth, "positions_missing_both", "未推算位置：缺少方向和层距"},
    {Outcome::positionsNotInGroups, "positions_not_in_groups", "未推算位置：功能组与顶层都没有位置"},
    // The codecs' sentences keep the English they were always written in: the codec's name, what failed, and
    // after ": " the library's own text when it gave one.
    {Outcome::codecFailed, "codec_failed", "{0}: {1}"},
    {Outcome::codecEmptyInput, "codec_empty_input", "{0}: empty input or output"},
    {Outcome::codecBitsAllocated, "codec_bits_allocated", "{0}: BitsAllocated must be 8 or 16"},
    {Outcome::codecComponentCount, "codec_component_count", "{0}: only 1 or 3 components can be decoded"},
    {Outcome::codecOutOfMemory, "codec_out_of_memory", "{0}: out of memory"},
    {Outcome::codecCannotCreateDecoder, "codec_cannot_create_decoder", "{0}: cannot create decoder"},
    {Outcome::codecCannotSetSourceBuffer, "codec_cannot_set_source_buffer", "{0}: cannot set source buffer"},
    {Outcome::codecHeaderRejected, "codec_header_rejected", "{0}: header rejected"},
    {Outcome::codecCannotReadFrameInfo, "codec_cannot_read_frame_info", "{0}: cannot read frame info"},
    {Outcome::codecMultiComponent, "codec_multi_component", "{0}: multi-component (only grayscale supported)"},
    {Outcome::codecComponentsSamplesPerPixel, "codec_components_samples_per_pixel",
     "{0}: components {1} != SamplesPerPixel {2}"},
    {Outcome::codecCannotReadInterleaveMode, "codec_cannot_read_interleave_mode", "{0}: cannot read interleave mode"},
    {Outcome::codecRowsHeader, "codec_rows_header", "{0}: rows {1} != header {2}"},
    {Outcome::codecColumnsHeader, "codec_columns_header", "{0}: columns {1} != header {2}"},
    {Outcome::codecBitsPerSampleOutOfRange, "codec_bits_per_sample_out_of_range", "{0}: bits per sample out of range"},
    {Outcome::codecPrecisionNeeds16, "codec_precision_needs16", "{0}: precision {1} needs BitsAllocated 16"},
    {Outcome::codecCannotSizeDestination, "codec_cannot_size_destination", "{0}: cannot size destination"},
    {Outcome::codecOutputTooSmall, "codec_output_too_small", "{0}: need {1} bytes, got {2}"},
    {Outcome::codecDecodeFailed, "codec_decode_failed", "{0}: decode failed"},
    {Outcome::codecNotColour, "codec_not_colour", "{0}: stream is not three-component colour"},
    {Outcome::codecNonPositiveDimensions, "codec_non_positive_dimensions", "{0}: non-positive dimensions"},
    {Outcome::codecPrecisionOutOfRange, "codec_precision_out_of_range", "{0}: precision out of range"},
    {Outcome::codecDecompressFailed, "codec_decompress_failed", "{0}: decompress failed"},
    {Outcome::codecNoSizSegment, "codec_no_siz_segment", "{0}: header rejected: no valid SIZ segment"},
    {Outcome::codecSubsampled, "codec_subsampled", "{0}: subsampled components are not supported"},
    {Outcome::codecTooManySamples, "codec_too_many_samples", "{0}: {1} x {2} x {3} samples are too many"},
    {Outcome::codecTooManyTiles, "codec_too_many_tiles", "{0}: {1} tiles are too many"},
    {Outcome::codecCannotSetUpDecoder, "codec_cannot_set_up_decoder", "{0}: cannot set up decoder"},
    {Outcome::codecCannotCreateStream, "codec_cannot_create_stream", "{0}: cannot create stream"},
    {Outcome::codecImageDiffersFromSiz, "codec_image_differs_from_siz", "{0}: header rejected: image differs from SIZ"},
    {Outcome::codecComponentDiffersFromSiz, "codec_component_differs_from_siz",
     "{0}: header rejected: component differs from SIZ"},
    {Outcome::codecMissingTileData, "codec_missing_tile_data", "{0}: 码流缺少图块数据（第 {1} 块，共 {2} 块）"},
    {Outcome::codecComponentEmpty, "codec_component_empty", "{0}: 分量 {1} 没有数据"},
    {Outcome::codecComponentSize, "codec_component_size", "{0}: decoded component has the wrong size"},
    {Outcome::noCodec, "no_codec", "no codec"},
    {Outcome::itemInDataSet, "item_in_data_set", "数据集里出现 Item 标记"},
    {Outcome::severalOffsetEntries, "several_offset_entries", "偏移表多于一项"},
    {Outcome::entryPlace, "entry_place", "第 {0} 个条目"},
    {Outcome::notRegularFile, "not_regular_file", "不是普通文件"},
    {Outcome::emptyFile, "empty_file", "空文件"},
    {Outcome::fileTooLarge, "file_too_large", "文件过大"},
    {Outcome::cannotOpen, "cannot_open", "打不开"},
    {Outcome::readIncomplete, "read_incomplete", "读取不完整"},
    {Outcome::valueLeftOut, "value_left_out", "略去"},
    {Outcome::valueEmptied, "value_emptied", "留空"},
    {Outcome::valueMarkedYes, "value_marked_yes", "改为 YES"},
    {Outcome::eitherOr, "either_or", "{0}或{1}"},
    {Outcome::encapsulatedInNative, "encapsulated_in_native", "未压缩的传输语法里出现封装的 PixelData"},
};
// Catches a code added to the enumeration without its row here, or the reverse. With the order
// check below it, this is what lets outcomeText use a code directly as an index.
static_assert(sizeof kOutcomes / sizeof kOutcomes[0] == static_cast<size_t>(Outcome::count));

// Compares each row's code with its position. The size check alone would pass if two rows were
// swapped, and outcomeText would then hand out another outcome's key and sentence.
constexpr bool rowsInOrder() {
    for (size_t i = 0; i < sizeof kOutcomes / sizeof kOutcomes[0]; ++i)
        if (static_cast<size_t>(kOutcomes[i].code) != i) return false;
    return true;
}
static_assert(rowsInOrder(), "one row per code, in the enumeration's order");

// 32-bit FNV-1a over the sentence's bytes, with the terminator left out. writeOutcome stores the
// result and outcomeJson computes it again, so both must go through this function and over the
// same length. The product wraps modulo 2^32 by design. The cast to unsigned char matters for the
// Chinese text: where char is signed, a byte of 0x80 or more would otherwise be sign-extended and
// change the upper bits.
uint32_t textCheck(const char* text, size_t length) noexcept {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    return h;
}

// Appends length bytes, or nothing at all: on false, neither out nor used has changed. No
// terminator is written, and the bytes may fill out right up to cap, so a caller that needs a C
// string must keep a byte free itself. The caller keeps used <= cap, since cap - used would wrap
// to a huge number otherwise.
bool put(char* out, size_t cap, size_t& used, const char* text, size_t length) noexcept {
    if (length > cap - used) return false;
    std::memcpy(out + used, text, length);
    used += length;
    return true;
}

bool putText(char* out, size_t cap, size_t& used, const char* text) noexcept {
    return put(out, cap, used, text, std::strlen(text));
}

// The JSON of a code and its arguments; 0 when it does not fit.
size_t codedJson(char* out, size_t cap, Outcome code, const OutcomeArg* args, size_t count) noexcept {
    // The && chain stops at the first piece that doesn't fit, so a later, shorter piece can't slip
    // in after a gap. The key goes in without escaping because the table's keys consist of
    // lower-case letters, digits and underscores; a new key has to stay within those.
    size_t used = 0;
    bool ok = putText(out, cap, used, "{\"code\":\"") && putText(out, cap, used, outcomeText(code).key) &&
              putText(out, cap, used, "\",\"args\":[");
    for (size_t i = 0; ok && i < count; ++i) {
        if (i > 0) ok = put(out, cap, used, ",", 1);
        // Without this, the assignment below would replace the failure of the comma with its own
        // result.
        if (!ok) break;
        // A nested outcome is already JSON and goes in as an object, while other arguments become
        // quoted strings, numbers included. The page can thus translate a nested reason too,
        // instead of showing its Chinese text.
        if (args[i].coded)
            ok = put(out, cap, used, args[i].coded, args[i].codedLength);
        else
            ok = appendJsonString(out, cap, used, args[i].text, args[i].length, args[i].plain);
    }
    // put may fill the buffer completely, so used < cap keeps the byte for the terminator: with a
    // cap of 96, 95 bytes of JSON pass and 96 are refused. Returning 0 for failure is unambiguous,
    // as even {"code":"ok","args":[]} has 23 bytes.
    ok = ok && putText(out, cap, used, "]}") && used < cap;
    if (!ok) return 0;
    out[used] = '\0';
    return used;
}

}  // namespace

// A value outside the table, Outcome::count included, gets row 0, whose sentence is empty, instead
// of reading past the end. The reference is to static data, so callers may keep it and its
// strings.
const OutcomeText& outcomeText(Outcome code) noexcept {
    const auto i = static_cast<size_t>(code);
    return i < sizeof kOutcomes / sizeof kOutcomes[0] ? kOutcomes[i] : kOutcomes[0];
}

const OutcomeText* outcomeTable(size_t& count) noexcept {
    count = sizeof kOutcomes / sizeof kOutcomes[0];
    return kOutcomes;
}

// Keeps only the pointer, so the text has to live until writeOutcome has run. A null text becomes
// an empty argument. The plain flag affects the JSON alone, where surrounding blanks are trimmed;
// the sentence takes the text as it is.
void setArg(OutcomeArg& arg, const char* text) noexcept {
    arg.text = text ? text : "";
    arg.length = std::strlen(arg.text);
    arg.plain = true;
}

// The digits live in arg.own and arg.text points at them, inside the same object. A copied
// OutcomeArg would still point into the original, which is why fail fills its array elements in
// place. The longest value, -9223372036854775808, takes 20 characters of the 96.
void setArg(OutcomeArg& arg, long long value) noexcept {
    const int n = std::snprintf(arg.own, sizeof arg.own, "%lld", value);
    arg.text = arg.own;
    // A negative result from snprintf would turn into an enormous size_t, so it counts as an empty
    // argument.
    arg.length = n > 0 ? static_cast<size_t>(n) : 0;
}

void setArg(OutcomeArg& arg, unsigned long long value) noexcept {
    const int n = std::snprintf(arg.own, sizeof arg.own, "%llu", value);
    arg.text = arg.own;
    arg.length = n > 0 ? static_cast<size_t>(n) : 0;
}

// Pads to at least four digits, so 0x8 becomes "0008" and 0x7FE0 becomes "7FE0". A value above
// 0xFFFF isn't cut: it simply prints with more digits.
void setArg(OutcomeArg& arg, Hex4 value) noexcept {
    const int n = std::snprintf(arg.own, sizeof arg.own, "%04X", value.value);
    arg.text = arg.own;
    arg.length = n > 0 ? static_cast<size_t>(n) : 0;
}

// The sentence is borrowed from the table and the JSON is built in arg.own. For
// Outcome::decodeFailed that is 解码失败 as text and {"code":"decode_failed","args":[]}, 34 bytes, as
// JSON.
void setArg(OutcomeArg& arg, Outcome code) noexcept {
    // Sentences without arguments only: a nested sentence with arguments comes as a message buffer.
    arg.text = outcomeText(code).zh;
    arg.length = std::strlen(arg.text);
    // The null args pointer is never read, because the count is 0. An empty JSON result leaves
    // coded null, and codedJson then falls back to the sentence as a quoted string.
    const size_t n = codedJson(arg.own, sizeof arg.own, code, nullptr, 0);
    if (n) {
        arg.coded = arg.own;
        arg.codedLength = n;
    }
}

// toArg sends every char array here, string literals as well as message buffers, with the array's
// size as cap. A literal has no room for a code after its terminator, so it ends up as plain text.
// Text and JSON are both borrowed from the caller's buffer, which must stay unchanged until the
// new message is written.
void setArg(OutcomeArg& arg, MessageRef message) noexcept {
    if (!message.buffer || message.cap == 0) return setArg(arg, "");
    // The code is looked up in the original buffer even when shown is given. The check covers the
    // original sentence, so cleaning the displayed text doesn't cost the message its code.
    const char* coded = outcomeJson(message.buffer, message.cap);
    arg.text = message.shown ? message.shown : message.buffer;
    // The buffer's length is bounded by cap, whereas shown must be a terminated string.
    arg.length = message.shown ? std::strlen(message.shown) : strnlen(message.buffer, message.cap);
    if (coded) {
        arg.coded = coded;
        arg.codedLength = std::strlen(coded);
    } else {
        arg.plain = true;
    }
}

// On false, part of the string may already be in out and used has moved on, so the caller has to
// discard the result, as codedJson does by returning 0. A null text is only valid with length 0.
bool appendJsonString(char* out, size_t cap, size_t& used, const char* text, size_t length, bool trim) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    if (trim) {
        while (length > 0 && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p, --length;
        // Testing length > 0 first keeps p[length - 1] in range for a text of nothing but blanks,
        // which the loop above has already reduced to length 0.
        while (length > 0 &&
               (p[length - 1] == ' ' || p[length - 1] == '\t' || p[length - 1] == '\r' || p[length - 1] == '\n'))
            --length;
    }
    if (!put(out, cap, used, "\"", 1)) return false;
    while (length > 0) {
        // A non-zero result is the number of bytes to replace, so a hidden character of several
        // bytes gives one "?" and not one per byte. The result must not exceed length, or the
        // subtraction below would wrap and the loop would run past the text.
        const size_t hidden = hiddenCharacterLength(p, length);
        if (hidden) {
            if (!put(out, cap, used, "?", 1)) return false;
            p += hidden;
            length -= hidden;
            continue;
        }
        const char c = static_cast<char>(*p);
        // Going byte by byte doesn't harm UTF-8: the bytes of a multi-byte character are all 0x80
        // or above and can't be mistaken for a quote or a backslash.
        if (c == '"' || c == '\\') {
            const char pair[2] = {'\\', c};
            // Both bytes go in with one put, so a full buffer never ends in a lone backslash.
            if (!put(out, cap, used, pair, 2)) return false;
        } else if (!put(out, cap, used, &c, 1)) {
            return false;
        }
        ++p;
        --length;
    }
    return put(out, cap, used, "\"", 1);
}

// Lays out the buffer as sentence, terminator, eight hex digits of textCheck, JSON, terminator.
// For rleSegmentCount with argument 20, the sentence "RLE 段数非法：20" takes 21 bytes, its terminator
// 1, the digits 8, the JSON {"code":"rle_segment_count","args":["20"]} 42 and its terminator 1, 73
// in all. No argument may point into out, because the sentence is written over it while the
// arguments are still being read.
void writeOutcome(char* out, size_t cap, Outcome code, const OutcomeArg* args, size_t count) noexcept {
    if (!out || cap == 0) return;
    // The sentence: each {i} replaced by argument i, cut at cap - 1 bytes.
    const char* zh = outcomeText(code).zh;
    size_t used = 0;
    bool cut = false;
    for (const char* p = zh; *p && !cut;) {
        const char* piece = p;
        size_t length = 1;
        // Only a single digit between braces is a placeholder, so a sentence can address {0} to
        // {9}; any other brace is copied as it stands. The tests run left to right and stop at the
        // terminator, so a "{" at the end of a sentence doesn't cause a read beyond it.
        if (p[0] == '{' && p[1] >= '0' && p[1] <= '9' && p[2] == '}') {
            const size_t i = static_cast<size_t>(p[1] - '0');
            // A placeholder without a matching argument disappears from the sentence. Inserted
            // text isn't scanned again, so braces inside an argument stay as they are.
            piece = i < count ? args[i].text : "";
            length = i < count ? args[i].length : 0;
            p += 3;
        } else {
            p += 1;
        }
        // used never exceeds cap - 1, so the subtraction can't wrap. With cap 16 and used 12, a
        // piece of 10 bytes is cut to 3, leaving the last byte for the terminator; a piece of
        // exactly 3 isn't counted as cut.
        if (length > cap - 1 - used) {
            length = cap - 1 - used;
            cut = true;
        }
        std::memcpy(out + used, piece, length);
        used += length;
    }
    out[used] = '\0';
    // A cut sentence gets no code. At most three bytes of a broken character are dropped here, so
    // the space left after the sentence stays below the 12 bytes outcomeJson asks for and it
    // reports none.
    if (cut) {
        dropCutCharacter(out, used);
        return;
    }
    // Then the check of the sentence and its JSON, when both fit.
    char json[1024];
    const size_t n = codedJson(json, sizeof json, code, args, count);
    // Sentence and code are independent: if the JSON exceeds its scratch buffer or the room after
    // the terminator, the sentence still stands. The need is 8 digits, n bytes and a terminator;
    // in the example above that is 51 of the 1002 bytes left in a 1024-byte buffer.
    if (n == 0 || cap - used - 1 < 8 + n + 1) return;
    char* tail = out + used + 1;
    // snprintf also writes a terminator, at tail[8]. The JSON has to be copied afterwards so that
    // its "{" replaces it; in the other order the JSON would lose its first byte. The n + 1 then
    // brings the JSON's own terminator along.
    std::snprintf(tail, 9, "%08x", static_cast<unsigned>(textCheck(out, used)));
    std::memcpy(tail + 8, json, n + 1);
}

// Returns a pointer into buffer, valid only as long as the buffer is unchanged. The bytes after a
// sentence may be left over from anything, so a code counts only if the digits match the sentence
// now in front of them.
const char* outcomeJson(const char* buffer, size_t cap) noexcept {
    if (!buffer || cap == 0) return nullptr;
    const size_t used = strnlen(buffer, cap);
    // The least a code needs: the sentence's terminator, eight digits, "{}" and a terminator. This
    // also covers a buffer without any terminator, where used equals cap, and it keeps the
    // comparison of tail[0] to tail[8] below within the buffer.
    if (cap - used < 1 + 8 + 2 + 1) return nullptr;
    const char* tail = buffer + used + 1;
    char check[9];
    std::snprintf(check, sizeof check, "%08x", static_cast<unsigned>(textCheck(buffer, used)));
    if (std::memcmp(tail, check, 8) != 0 || tail[8] != '{') return nullptr;
    const size_t left = cap - used - 1 - 8;
    if (strnlen(tail + 8, left) == left) return nullptr;  // no terminator inside the buffer
    return tail + 8;
}

// Copies the sentence and its code as one block or falls back to the sentence alone. The source
// must be terminated within sourceCap and must not overlap out; a null source gives an empty
// message.
void copyMessage(char* out, size_t cap, const char* source, size_t sourceCap) noexcept {
    if (!out || cap == 0) return;
    const size_t used = source ? strnlen(source, sourceCap) : 0;
    const char* coded = outcomeJson(source, sourceCap);
    size_t whole = used + 1;
    // coded - source spans the sentence, its terminator and the digits. For the 73-byte message
    // above that is 30, plus 42 bytes of JSON and 1 for its terminator.
    if (coded) whole = static_cast<size_t>(coded - source) + std::strlen(coded) + 1;
    if (whole <= cap) {
        std::memcpy(out, source ? source : "", whole);
        return;
    }
    // Also reached when the sentence would fit but its code wouldn't: that 73-byte message going
    // into 64 bytes arrives without its code, never with half of it.
    copyText(out, cap, source ? source : "");
}

}  // namespace talvo
