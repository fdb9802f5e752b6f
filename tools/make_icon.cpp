/* Turns the icon's text pixel map into a Windows .ico: one 32 x 32 image of
 * 4 bits per pixel with its 16-colour palette and transparency mask.
 * Usage: make_icon MAP.txt OUT.ico */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// main reads and checks the whole map, builds the bitmap in memory, and then writes the icon
// directory in front of it, because the directory has to state the bitmap's size. Bad input ends
// the program through fail before the output file is opened, so a rejected map leaves an earlier
// icon untouched.
enum { side = 32, colours = 16 };

static void fail(const std::string &message) {
  fprintf(stderr, "make_icon: %s\n", message.c_str());
  exit(1);
}

// Low byte first, as icon files store numbers: 0x1234 goes out as 34 12.
static void put16(std::vector<unsigned char> &out, unsigned v) {
  out.push_back(v & 255);
  out.push_back((v >> 8) & 255);
}

static void put32(std::vector<unsigned char> &out, unsigned v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Gives -1 for anything but a lowercase hex digit, '.' included, so callers test for '.' first.
static int entry_of(char name) {
  if (name >= '0' && name <= '9')
    return name - '0';
  if (name >= 'a' && name <= 'f')
    return name - 'a' + 10;
  return -1;
}

int main(int argc, char **argv) {
  if (argc != 3)
    fail("usage: make_icon MAP.txt OUT.ico");
  FILE *in = fopen(argv[1], "r");
  if (!in)
    fail(std::string("cannot read ") + argv[1]);

  unsigned palette[colours] = {};
  std::vector<std::string> picture;
  bool in_picture = false;
  char line[256];
  while (fgets(line, sizeof(line), in)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    // From here every line is a row, even an empty one or one starting with '#': a blank line at
    // the end makes 33 rows and is refused.
    if (in_picture) {
      picture.push_back(text);
      continue;
    }
    char name;
    unsigned rgb;
    if (text.empty() || text[0] == '#')
      continue;
    if (text == "picture")
      in_picture = true;
    else if (sscanf(text.c_str(), "palette %c #%6x", &name, &rgb) == 2 && entry_of(name) >= 0)
      palette[entry_of(name)] = rgb;
    else
      fail("not a palette line: " + text);
  }
  fclose(in);
  // The loops below index 32 by 32 pixels unchecked and rely on these tests.
  if (picture.size() != side)
    fail("the picture must have 32 rows");
  for (const std::string &row : picture) {
    if (row.size() != side)
      fail("every row must have 32 pixels: " + row);
    for (char c : row)
      if (c != '.' && entry_of(c) < 0)
        fail(std::string("unknown pixel '") + c + "'");
  }

  /* The image: a bitmap header of double height (colours, then mask),
   * the palette, the 4-bit rows and the 1-bit mask, both bottom up. */
  std::vector<unsigned char> image;
  put32(image, 40);
  put32(image, side);
  put32(image, 2 * side);
  put16(image, 1);
  put16(image, 4);
  put32(image, 0);
  // 512 bytes of colours and 128 of mask; rows of 16 and 4 bytes need no padding to a multiple of
  // four.
  put32(image, side * side / 2 + side * side / 8);
  put32(image, 0);
  put32(image, 0);
  put32(image, colours);
  put32(image, 0);
  for (unsigned rgb : palette) {
    // Blue goes first: #ff8000 becomes 00 80 ff 00.
    image.push_back(rgb & 255);
    image.push_back((rgb >> 8) & 255);
    image.push_back((rgb >> 16) & 255);
    image.push_back(0);
  }
  for (int y = side - 1; y >= 0; y--)
    for (int x = 0; x < side; x += 2) {
      // The left pixel takes the high half: 'a' then '3' gives 0xa3.
      int high = picture[y][x] == '.' ? 0 : entry_of(picture[y][x]);
      int low = picture[y][x + 1] == '.' ? 0 : entry_of(picture[y][x + 1]);
      image.push_back((unsigned char)(high << 4 | low));
    }
  for (int y = side - 1; y >= 0; y--)
    for (int x = 0; x < side; x += 8) {
      unsigned char bits = 0;
      // A set bit means transparent, the leftmost pixel in the top bit.
      for (int b = 0; b < 8; b++)
        if (picture[y][x + b] == '.')
          bits |= 0x80 >> b;
      image.push_back(bits);
    }

  std::vector<unsigned char> ico;
  put16(ico, 0);
  put16(ico, 1); /* an icon */
  put16(ico, 1); /* one image */
  ico.push_back(side);
  ico.push_back(side);
  ico.push_back(colours);
  ico.push_back(0);
  put16(ico, 1);
  put16(ico, 4);
  put32(ico, image.size());
  // The image starts at byte 22, after the 6-byte header and one 16-byte entry.
  put32(ico, 6 + 16);
  ico.insert(ico.end(), image.begin(), image.end());

  FILE *out = fopen(argv[2], "wb");
  // Buffered bytes may fail to reach the disk until fclose, so its result counts too.
  if (!out || fwrite(ico.data(), 1, ico.size(), out) != ico.size() || fclose(out) != 0)
    fail(std::string("cannot write ") + argv[2]);
  return 0;
}
