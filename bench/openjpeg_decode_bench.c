/* Decodes JPEG 2000 codestreams with the OpenJPEG it is linked with, as the program does (whole image, strict
 * mode, one thread), and prints the processor time per frame. scripts/bench_openjpeg builds it against two
 * OpenJPEG builds and runs them in turn on the same streams. */
#include <openjpeg.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Measures the processor time the linked library needs to decode whole J2K codestreams from
   memory. Each file is loaded once, then decoded the requested number of times. The read, skip and
   seek callbacks serve its bytes from a struct source, whose pos they all move. Only decodeOnce
   runs between the two clock readings, so loading stays out of the single average printed over all
   files. */
struct source {
    const unsigned char* data;
    size_t size, pos;
};

static OPJ_SIZE_T readSource(void* buffer, OPJ_SIZE_T count, void* user) {
    struct source* s = user;
    size_t left = s->size - s->pos;
    /* OpenJPEG takes -1 from a read callback as the end of the stream; a count shorter than asked
       is just a smaller read. */
    if (left == 0) return (OPJ_SIZE_T)-1;
    if (count > left) count = left;
    memcpy(buffer, s->data + s->pos, count);
    s->pos += count;
    return count;
}

static OPJ_OFF_T skipSource(OPJ_OFF_T count, void* user) {
    struct source* s = user;
    size_t left = s->size - s->pos;
    /* A refused skip leaves pos where it was, so pos never passes size and the subtraction in
       readSource cannot wrap. */
    if (count < 0 || (size_t)count > left) return -1;
    s->pos += (size_t)count;
    return count;
}

static OPJ_BOOL seekSource(OPJ_OFF_T to, void* user) {
    struct source* s = user;
    /* Seeking to exactly size is allowed; the next read then reports the end. */
    if (to < 0 || (size_t)to > s->size) return OPJ_FALSE;
    s->pos = (size_t)to;
    return OPJ_TRUE;
}

/* Codec and stream are built afresh for each decode, so their setup and teardown are part of the
   measured time. */
static int decodeOnce(const unsigned char* data, size_t size) {
    struct source src = {data, size, 0};
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    opj_setup_decoder(codec, &parameters);
    opj_decoder_set_strict_mode(codec, OPJ_TRUE);
    opj_stream_t* stream = opj_stream_create(64 * 1024, OPJ_TRUE);
    opj_stream_set_user_data(stream, &src, NULL);
    opj_stream_set_user_data_length(stream, size);
    opj_stream_set_read_function(stream, readSource);
    opj_stream_set_skip_function(stream, skipSource);
    opj_stream_set_seek_function(stream, seekSource);
    opj_image_t* image = NULL;
    /* Each step runs only if the one before succeeded. After a failed header image may still be
       null, which opj_image_destroy accepts. */
    int ok =
        opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
    opj_image_destroy(image);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    return ok;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s REPEATS FILE...\n", argv[0]);
        return 2;
    }
    const int repeats = atoi(argv[1]);
    double seconds = 0;
    long frames = 0;
    for (int i = 2; i < argc; ++i) {
        FILE* f = fopen(argv[i], "rb");
        if (!f) return 1;
        fseek(f, 0, SEEK_END);
        long size = ftell(f);
        fseek(f, 0, SEEK_SET);
        unsigned char* data = malloc((size_t)size);
        if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) return 1;
        fclose(f);
        for (int r = 0; r < repeats; ++r) {
            struct timespec a, b;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
            if (!decodeOnce(data, (size_t)size)) {
                fprintf(stderr, "decode failed: %s\n", argv[i]);
                return 1;
            }
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
            /* The nanosecond part may be negative: from 1 s 900000000 ns to 2 s 100000000 ns gives
               1 - 0.8 = 0.2 s. */
            seconds += (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
            ++frames;
        }
        free(data);
    }
    printf("%s %.2f ms\n", opj_version(), 1000.0 * seconds / (double)frames);
    return 0;
}
