/* What the JPEG codec's files share: for the writer, a strip as one
 * compressor wrote it and the joining of strips into one file (join.cpp);
 * for the reader, where a file's parts are (read_layout.cpp) and the one
 * libjpeg decode that every read runs (read_decode.cpp). */
#ifndef TONEJOLT_JPEG_JPEG_PRIVATE_H
#define TONEJOLT_JPEG_JPEG_PRIVATE_H

#include <setjmp.h>
#include <stdio.h>

#include <vector>

#include <jpeglib.h>

#include "jpeg/jpeg.h"

/* One strip's whole JPEG file, as jpeg_mem_dest made it (malloc'd). */
typedef struct {
  unsigned char *bytes;
  unsigned long length;
  gint first_row; /* its first MCU row in the image */
} JpegStrip;

/* Where a strip file's entropy-coded data starts (after its SOS segment)
 * and where its SOF0 segment's height is; FALSE for a file not as libjpeg
 * writes baseline ones. */
gboolean jpeg_strip_parse(const JpegStrip *strip, size_t *data_at, size_t *height_at);

/* Numbers the restart markers in a strip's data on from where the strip
 * stands in the file (its first_row), on the strip's own thread: once a
 * strip. FALSE for a file not as libjpeg writes baseline ones. */
gboolean jpeg_strip_renumber(JpegStrip *strip);

/* The strips' files, each renumbered, joined into one, in order, through
 * sink: the first's headers with the frame's height made height, every
 * strip's data, an RST between strips, one EOI. FALSE with a one-line
 * message. */
gboolean jpeg_strips_join(const JpegStrip *strips, size_t count, gint height, JpegWriteFn sink,
                          void *user, std::string *error);

/* Runs work(job) on workers threads, this one among them, and returns
 * once each has returned. Can't fail: threads that don't start leave the
 * work to the others. */
void jpeg_workers_run(const char *name, GThreadFunc work, void *job, gint workers);

/* ---- Reading: where a file's parts are (read_layout.cpp) ---- */

/* The markers before the first scan, as they stand in the file. */
typedef struct {
  size_t sof_at;          /* the SOFn marker's 0xFF */
  guchar frame;           /* n's byte of SOFn: 0xc0 baseline, 0xc2 progressive... */
  size_t data_at;         /* the first byte of entropy-coded data, after SOS */
  gint scan_components;   /* in that first SOS */
  guint restart_interval; /* MCUs, from the last DRI before it; 0 none */
} JpegLayout;

/* The marker byte at bytes[*at], *at moved past any fill bytes to the
 * 0xFF just before it; 0 past the end or where no marker stands. */
guchar jpeg_marker_at(const guchar *bytes, size_t length, size_t *at);

/* Walks the markers from SOI to the first SOS; FALSE for a stream that
 * does not get there as plainly as libjpeg reads it. Can't fail otherwise. */
gboolean jpeg_layout_read(const guchar *bytes, size_t length, JpegLayout *layout);

/* The restart markers of a one-scan file whose data starts at data_at and
 * holds intervals restart intervals: markers[i] the 0xFF of the marker after
 * interval i, each RST((i) mod 8), then EOI at *eoi_at. FALSE for data that
 * is anything else (a marker out of order, missing or of another kind, fill
 * bytes, another scan): a whole-file decode then says what it is. */
gboolean jpeg_restarts_find(const guchar *bytes, size_t length, size_t data_at, size_t intervals,
                            std::vector<size_t> *markers, size_t *eoi_at);

/* ---- Reading: one libjpeg decode (read_decode.cpp) ---- */

/* What a decode came to. */
typedef enum {
  DECODE_OK,     /* every row asked for is written */
  DECODE_WARNED, /* stopped at libjpeg's first warning, which was not to be taken */
  DECODE_FAILED  /* libjpeg's error, or its hundredth warning, stopped it */
} DecodeEnd;

/* What the frame of a file declares, as libjpeg reads its header. */
typedef struct {
  gint width, height, components, precision;
  J_COLOR_SPACE colour; /* as libjpeg takes the file: grey, YCbCr, RGB, CMYK... */
  gboolean progressive, arithmetic;
  guint restart_interval;
  gint h_sampling[4], v_sampling[4]; /* the first four components' factors */
} JpegFrame;

/* One decode of a JPEG file in memory, with default settings: skip_rows
 * output rows read and dropped (or only their Huffman codes read, where
 * skip_decoded_only), the next rows written from pixels on, then tail_rows
 * more read and dropped, and the decoder let go without reading on to EOI
 * (as libvips reads a file). */
typedef struct {
  const guchar *bytes;
  size_t length;
  gboolean take_warnings; /* go on past warnings; the hundredth still stops */
  gint skip_rows, rows, tail_rows;
  gboolean skip_decoded_only; /* libjpeg's skip: the same codes read, no pixels made */
  guchar *pixels;             /* where the first written row goes */
  size_t rowstride;           /* bytes from one written row to the next */
  JpegRowsFn report;          /* NULL, or told every 16 rows or so: first_row + rows written */
  void *user;
  gint first_row;
  /* Out: */
  gint warnings;
  char message[JMSG_LENGTH_MAX]; /* the first warning's, or the error's, words */
  /* The decoder's own: */
  guchar *scratch; /* one row for the dropped ones */
  gboolean warned;
} JpegDecode;

/* libjpeg's error manager as every decode of the reader's has it: an
 * error, or a warning not to be taken, jumps to back with the first
 * words in message. */
typedef struct {
  struct jpeg_error_mgr manager;
  jmp_buf back;
  JpegDecode *job; /* NULL: every warning stops the decode */
  char *message;   /* JMSG_LENGTH_MAX bytes */
  int ignored;     /* a warning's code not counted at all, or -1: set after the setup */
} DecodeError;

/* Makes error cinfo's error manager, ignoring no warning; message must be
 * set. Can't fail. */
void jpeg_decode_error_setup(struct jpeg_decompress_struct *cinfo, DecodeError *error);

/* Reads output rows of a started output pass until done rows are out:
 * into the job's pixels from skip_rows on, into its scratch row before
 * and after; reports as jpeg_decode_run does. libjpeg's errors jump. */
void jpeg_decode_rows(struct jpeg_decompress_struct *cinfo, JpegDecode *job, gint done);

/* Reads the file's header into *frame; DECODE_WARNED or DECODE_FAILED with
 * libjpeg's words in message (JMSG_LENGTH_MAX bytes). */
DecodeEnd jpeg_frame_read(const guchar *bytes, size_t length, JpegFrame *frame, char *message);

/* Runs the decode job describes; the rows it wrote are kept whatever the
 * end. Allocates nothing that outlives it. */
DecodeEnd jpeg_decode_run(JpegDecode *job);

/* ---- Reading on several threads: what the three ways share (read.cpp) ---- */

/* A file in memory and where its rows go: what each way of decoding it
 * on several threads is given. */
typedef struct {
  const guchar *bytes;
  size_t length;
  gint height;
  guchar *pixels;
  size_t rowstride;
  JpegRowsFn rows; /* may be NULL */
  void *user;
} JpegSplitRead;

/* Makes rows the rows told final, and tells in's callback, where rows is
 * more than *told. */
void jpeg_rows_tell(const JpegSplitRead *in, gint *told, gint rows);

/* ---- Reading: strips cut at restart markers (read_strips.cpp) ---- */

/* The MCUs of a frame whose one scan holds every component. */
typedef struct {
  gint height;      /* pixel rows in an MCU row */
  gint per_row;     /* MCUs across */
  gint rows;        /* MCU rows down */
  gboolean context; /* chroma is upsampled from the MCU rows above and below */
} JpegMcus;

/* Where a one-scan file's restart markers cut it. */
typedef struct {
  JpegLayout layout;
  guint restart_interval;
  JpegMcus mcus;
} JpegStrips;

/* Decodes in's file, cut as cut says, in strips of MCU rows, each on a
 * worker thread (up to workers) as a small JPEG file of its own, with the
 * pixels of one decode of the whole file. TRUE once every row is written and told; FALSE where
 * the file can't be cut or a strip warned or failed, with the rows told
 * final so far in *final_rows (the caller decodes the rest whole). */
gboolean jpeg_strips_read(const JpegSplitRead *in, const JpegStrips *cut, gint workers,
                          gint *final_rows);

/* ---- Reading: a file with no restart markers in bands (read_bands.cpp) ---- */

/* Decodes in's one-scan file in bands of MCU rows (of mcu_height pixel
 * rows), each on a worker thread (up to workers) by a decode of the whole
 * file that skips to the band, with the pixels of one decode of the whole
 * file. TRUE once every row is written and told; FALSE where the file is
 * too small for two bands or a band warned or failed, with the rows told
 * final so far in *final_rows (the caller decodes the rest whole). */
gboolean jpeg_bands_read(const JpegSplitRead *in, gint mcu_height, gint workers, gint *final_rows);

/* ---- Reading: a progressive file's scans on several decoders (read_progressive.cpp) ---- */

/* Decodes in's progressive file (one component or three): its scans
 * shared out among decoders on worker threads (up to workers), all
 * decoding into one set of coefficients, each row of a scan once the
 * scans before it have decoded that row, and the image in one output
 * pass, each row once every scan has decoded it, with the pixels of one
 * decode of the whole file. TRUE once every row is written and told;
 * FALSE where the file's scans don't split or any decoder warned or
 * failed, with the rows told final so far in *final_rows (the caller
 * decodes the rest whole). */
gboolean jpeg_progressive_read(const JpegSplitRead *in, gint workers, gint *final_rows);

/* ---- Reading: the decoders of a progressive file's scans (read_scans.cpp) ---- */

enum { scans_components_most = 3 };

/* A stretch of the file: a scan (its SOS segment and data) or not. */
typedef struct {
  size_t from, to;
  gint scan; /* its index among the file's scans, or -1 */
} FilePart;

typedef struct {
  guint components; /* a bit a component */
  size_t bytes;     /* of entropy-coded data */
  gint decoder;     /* which decodes it */
  gint rows;        /* atomic: iMCU rows decoded so far */
  gint waiting;     /* atomic: decoders waiting for it to move */
  GCond moved;      /* it moved, or the split failed; with the run's lock */
} ScanShare;

/* A component's coefficients, shared by every decoder. */
typedef struct {
  JBLOCK *blocks; /* mapped, rows of across blocks */
  size_t bytes;
  JBLOCKROW *rows;
  JDIMENSION across, down;
} SharedBlocks;

struct ScansRun;

/* One decoder: the first, the master, makes the pixels. */
typedef struct {
  struct jpeg_decompress_struct cinfo;
  DecodeError error;
  char message[JMSG_LENGTH_MAX];
  struct jpeg_source_mgr source;
  struct ScansRun *run;
  gint index;
  std::vector<gint> scans; /* its scans' indices, in order */
  size_t next_part;        /* the next of the run's parts its source looks at */
  gint requests;           /* coefficient arrays it has asked for */
} ScanDecoder;

typedef struct ScansRun {
  const JpegSplitRead *in;
  std::vector<FilePart> parts; /* SOI to EOI, in order */
  std::vector<ScanShare> scans;
  std::vector<ScanDecoder> decoders;
  SharedBlocks blocks[scans_components_most];
  GMutex lock;     /* for the scans' waits, and the blocks' making */
  gboolean failed; /* atomic */
  gint told;       /* rows told final, on the master's thread */
} ScansRun;

/* Makes decoder index of run's decoders, not yet created. Can't fail. */
void jpeg_scans_setup(ScansRun *run, gint index);

/* Decodes the decoder's scans into the shared blocks, to its file's EOI;
 * FALSE where libjpeg warned or failed, or the split failed elsewhere. */
gboolean jpeg_scans_decode(ScanDecoder *d);

/* The master's output pass, once its own scans are decoded: each row
 * once every scan has decoded it, straight into the caller's rows, told
 * as they go. FALSE as jpeg_scans_decode. */
gboolean jpeg_scans_output(ScansRun *run);

/* Stops every decoder where it waits next. Can't fail. */
void jpeg_scans_fail(ScansRun *run);

/* Lets go of every decoder, created or not, and the blocks. */
void jpeg_scans_free(ScansRun *run);

#endif
