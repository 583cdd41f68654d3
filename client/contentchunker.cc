#include "client/contentchunker.h"

#include <algorithm>
#include <cstring>

namespace {

// Every peer must use this exact table: a different one finds no chunk in common.
constexpr uint64_t gear64[256] = {
    0x651748F5A15F8222ULL, 0xD6EDA276C877D8EAULL, 0x66896EF9591B326BULL, 0xCD97506B21370A12ULL,
    0x8C9C5C9ACBEB2A05ULL, 0xB8B9553EE17665EFULL, 0x1784A989315B1DE6ULL, 0x947666C9C50DF4BDULL,
    0xB3F660EA7FF2D6A4ULL, 0xBCD6ADB8D6D70EB5ULL, 0xB0909464F9C63538ULL, 0xE50E3E46A8E1B285ULL,
    0x21ED7B80C0163CE0ULL, 0xF209ACD115F7B43BULL, 0xB8C9CB07EAF16A58ULL, 0xB60478AA97BA854CULL,
    0x8FB213A0B5654C3DULL, 0x42E8E7BD9FB03710ULL, 0x737E3DE60A90B54FULL, 0x9172885F5AA79C8BULL,
    0x787FAAE7BE109C36ULL, 0x86AD156F5274CB9FULL, 0x6AC0A8DAA59EE1ABULL, 0x5E55BC229D5C618EULL,
    0xA54FB69A5F181D41ULL, 0xC433D4CF44D8E974ULL, 0xD9EFE85B722E48A3ULL, 0x7A5E64F9EA3D9759ULL,
    0xBA3771E13186015DULL, 0x5D468C5FAD6EF629ULL, 0x96B1AF02152EBFDEULL, 0x63706F4AA70E0111ULL,
    0xE7A9169252DE4749ULL, 0xF548D62570BC8329ULL, 0xEE639A9117E8C946ULL, 0xD31B0F46F3FF6847ULL,
    0xFED7938495624FC5ULL, 0x1EF2271C5A28122EULL, 0x7FD8E0E95EAC73EFULL, 0x920558E0EE131D4CULL,
    0xCE2E67CB1034BCD1ULL, 0x6F4B338D34B004AEULL, 0x92F5E7271CF95C9AULL, 0x12E1305A9C558342ULL,
    0x1E30D88013AD77AEULL, 0x09ACC1A57BBB604EULL, 0xAF187082C6F56192ULL, 0xD2E5D987F04AC6F0ULL,
    0x3B22FCA40423DA70ULL, 0x7DFBA8CE699A9A87ULL, 0xE8B15F90EA96BD2AULL, 0xCDA1A1089CC2CBE7ULL,
    0x72F70448459DE898ULL, 0x1AB992DBB61CD46EULL, 0x912AD04BECBB29DAULL, 0x98C6BB3AA3CE09EDULL,
    0x6373BD2E7A041F3AULL, 0x1F98F28BD178C53AULL, 0xE6ADBC82BA5D9F96ULL, 0x7456DA7D805CBE01ULL,
    0xD673662DCC135EEBULL, 0xB299E26EAADCB311ULL, 0x2C2582172F8114AFULL, 0xEDED114D7F623DA6ULL,
    0xB3462A0E623276E4ULL, 0x3AF752BE3D34BFAAULL, 0x1311CCC0A1855A89ULL, 0x0812BBCECC92B2E4ULL,
    0x9974B5747289F2F5ULL, 0x3A030EFF770F2026ULL, 0x52462B2AA42A847AULL, 0x2BEAA107D15A012BULL,
    0x0C0035E0FE073398ULL, 0x4F2F9DE2AC206766ULL, 0x5DD51A617C291DEBULL, 0x1AC66905652CC03BULL,
    0x11067B0947FC07A1ULL, 0x02B5FCD96AD06D52ULL, 0x74244EC1AA2821FDULL, 0xF6089E32060E9439ULL,
    0xD8F076A33BCBF1A7ULL, 0x5162743C755D8D5EULL, 0x8D34FC683E4E3D06ULL, 0x46EFE9B21A0252A3ULL,
    0x4631E8D0109C6145ULL, 0xFDF7A14BC0223957ULL, 0x750934B3D0B8BB1EULL, 0x2ECD1B3EFED5DDB9ULL,
    0x2BCBD89A83CCFBCEULL, 0x3507C79E58DD5886ULL, 0x5476A67ECD4A772FULL, 0xAA0BE3856DD76405ULL,
    0x22289A358A4DD421ULL, 0xF570433F14503AD1ULL, 0x8A9F440251A722C3ULL, 0x77DD711752B4398CULL,
    0xBBD9EDF9C6160A31ULL, 0xB94B59220B23F079ULL, 0xFDCA3D75D2F33CCFULL, 0xB29452C460C9E977ULL,
    0xE89AFE2DD4BF3B02ULL, 0x47EC6F32C91BFEE4ULL, 0x1AAB5EC3445706B8ULL, 0x588BF4FA55334006ULL,
    0xE2290CA1E29ACD96ULL, 0x3C49E189F831C37CULL, 0x6448C973B5177498ULL, 0x556A6E09BA158DE7ULL,
    0x90B25013A8D9A067ULL, 0xA4F2F7A50C58E1C4ULL, 0x5E765E871008700EULL, 0x242F5AE7738327AFULL,
    0xC1E6A2819CC5A219ULL, 0xCB48D801FD6A5449ULL, 0xA208DE2301931383ULL, 0xDE3C143FE44E39B0ULL,
    0x6BB74B09C73E4133ULL, 0xB5B1ED1B63D54C11ULL, 0x587567D454CE7716ULL, 0xF47DDBC987CB0392ULL,
    0x87B19254448F03F1ULL, 0x985FD00EC372FAFAULL, 0x64B92BA521AA46E4ULL, 0xCE63F4013D587B0FULL,
    0xA691AE698726030EULL, 0xEAEFBF690264E9AAULL, 0x68EDD400523EB152ULL, 0x35D9353AA1957C60ULL,
    0x2E2C2D7A9CB68385ULL, 0xFC7549EDAF43BF9EULL, 0x48B2ADB23026E2C7ULL, 0x3777CB79A024BCF9ULL,
    0x644128F7C184102DULL, 0x70189D3CA4390DE9ULL, 0x085FEA7986D4CD34ULL, 0x6DBE7626C8457464ULL,
    0x9FA41CFA9C4265EBULL, 0xDAA163A641946463ULL, 0x02F5C4BD9EFA2074ULL, 0x783201871822C3C9ULL,
    0xB0DFEC499202BCE0ULL, 0x1F1C9C12D84DCCABULL, 0x1596F8819F2ED68EULL, 0xB0352C3E9FC84468ULL,
    0x24A6673DB9122956ULL, 0x84F5B9E60B274739ULL, 0x7216B28A0B54AC46ULL, 0xC7789DE20E9CDCA4ULL,
    0x903DB5D289DD6563ULL, 0xCE66A947F7033516ULL, 0x3677DBC62307B2CAULL, 0x8D8E9D5530EB46ACULL,
    0x79C4BAD281BD93E2ULL, 0x287D942042068C36ULL, 0xDE4B98E5464B6AD5ULL, 0x612534B97D1D21BFULL,
    0xDF98659772D822A1ULL, 0x93053DF791AA6264ULL, 0x2254A8A2D54528BAULL, 0x2301164AEB69C43DULL,
    0xF56863474AC2417FULL, 0x6136B73E1B75DE42ULL, 0xC7C3BD487E06B532ULL, 0x7232FBED1EB9BE85ULL,
    0x36D60F0BD7909E43ULL, 0xE08CBF774A4CE1F2ULL, 0xF75FBC0D97CB8384ULL, 0xA5097E5AF367637BULL,
    0x7BCE2DCFA856DBB2ULL, 0xFBFB729DD808C894ULL, 0x3DC8EBA10AD7112EULL, 0xF2D1854EEDCE4928ULL,
    0xB705F5C1AEBD2104ULL, 0x78FA4D004417D956ULL, 0x9E5162660729F858ULL, 0xDA0BCD5EB9F91F0EULL,
    0x748D1BE11E06B362ULL, 0xF4C2BE9A04547734ULL, 0x6F2BCD7C88ABDF9AULL, 0x50865DAFDFD8A404ULL,
    0x9D820665691728F0ULL, 0x59FE7A56AA07118EULL, 0x4DF1D768C23660ECULL, 0xAB6310B8EDFB8C5EULL,
    0x029B47623FC9FFE4ULL, 0x50C2CCA231374860ULL, 0x0561505A8DBBDC69ULL, 0x8D07FE136DE385F3ULL,
    0xC7FB6BB1731B1C1CULL, 0x2496D1256F1FAC7AULL, 0x79508CEE90D84273ULL, 0x09F51A2108676501ULL,
    0x2EF72D3DC6A50061ULL, 0xE4AD98F5792DD6D6ULL, 0x69FA05E609AE7D33ULL, 0xF7F30A8B9AE54285ULL,
    0x04A2CB6A0744764BULL, 0xC4B0762F39679435ULL, 0x60401BC93EF6047BULL, 0x76F6AA76E23DBE0CULL,
    0x8A209197811E39DAULL, 0x4489A9683FA03888ULL, 0x2604AD5741A6F8D8ULL, 0x7FAA9E0C64A94532ULL,
    0x0DBFEE8CDAE8F54EULL, 0x0A7C5885F0B76D4AULL, 0x55DFB1AC12E83645ULL, 0xEDC967651C4938CCULL,
    0x4E006AB71A48B85EULL, 0x193F621602DE413CULL, 0xB56458B71D56944FULL, 0xF2B639509A2FA5DAULL,
    0xB4A76F284C365450ULL, 0x4D3B65D2D2AE22F7ULL, 0xBCC5F8303EFCA485ULL, 0x8A044F312671AAEAULL,
    0x688D69E89AF0F57AULL, 0x229957DC1FACEDE8ULL, 0x2ED75C321073DA13ULL, 0xF199E7ECE5FCEFEFULL,
    0x50C85B5C837A6C64ULL, 0x71703C6E676BF698ULL, 0xC1B4EB52B1E5A518ULL, 0x0F46A5E6C9CB68CAULL,
    0xEBB933688D69D7F7ULL, 0x5AB7404B8D1E3EF4ULL, 0x261ACC20C5A64A90ULL, 0xB88788798ADC718AULL,
    0x3E44E9B6BAD5BC15ULL, 0xF6BB456F086346BCULL, 0xD66E17E5734CBDE1ULL, 0x392036DAE96E389DULL,
    0x4A62CEAC9D4202DEULL, 0x9D55F412F32E5F6EULL, 0x0E1D841509D9EE9DULL, 0xC3130BDC638ED9E2ULL,
    0x0CD0E82AF24964D9ULL, 0x3EC4C59463BA9B50ULL, 0x055BC4D8685AB1BCULL, 0xB9E343C96A3A4253ULL,
    0x8EBA190D8688F7F9ULL, 0xD31DF36C792C629BULL, 0xDDF82F659B127104ULL, 0x6F12DC8BA930FBB7ULL,
    0xA0AEE6BB7E81A7F0ULL, 0x8C6BA78747AE8777ULL, 0x86F00167EDA1F9BCULL, 0x3A6F8B8F8A3790C9ULL,
    0x7845BB4A1C3BFBBBULL, 0xC875AB077F66CF23ULL, 0xA68B83D8D69B97EEULL, 0xB967199139F9A0A6ULL,
    0x8A3A1A4D3DE036B7ULL, 0xDF3C5C0C017232A4ULL, 0x8E60E63156990620ULL, 0xD31B4B03145F02FAULL,
};

constexpr size_t kWindow = 64;

}  // namespace

ContentChunker::ContentChunker() = default;

ContentChunker::~ContentChunker() = default;

namespace {

// The mask of every bit at or below the highest set bit of h.
uint64_t Smear(uint64_t h) {
    h |= h >> 1;
    h |= h >> 2;
    h |= h >> 4;
    h |= h >> 8;
    h |= h >> 16;
    h |= h >> 32;
    return h;
}

// The hash of the kWindow bytes that end at `end`: after 64 steps the starting value has
// shifted out.
uint64_t WindowHash(const unsigned char* end) {
    uint64_t h = 0;
    for (const unsigned char* c = end - kWindow; c < end; c++) h = (h << 1) + gear64[*c];
    return h;
}

// Positions [from, to] (from at least kWindow) in order; the first whose window hash is at or
// below the threshold, or 0 when none is. Eight positions a round, so that a byte costs its
// two loads, one step of the hash and one test.
size_t FirstCut(const unsigned char* data, size_t from, size_t to) {
    uint64_t h = WindowHash(data + from);
    size_t p = from;
    for (; p + 8 <= to; p += 8) {
        for (size_t i = 0; i < 8; i++) {
            if (h <= ContentChunker::Threshold) [[unlikely]] return p + i;
            h = (h << 1) + gear64[data[p + i]];
        }
    }
    for (;; p++) {
        if (h <= ContentChunker::Threshold) return p;
        if (p == to) return 0;
        h = (h << 1) + gear64[data[p]];
    }
}

// When no window hash reaches the threshold: the last of the positions whose hash has the
// fewest significant bits, the end of the range included.
size_t BestCut(const unsigned char* data, size_t from, size_t to) {
    uint64_t h = WindowHash(data + from);
    // A hash has no more significant bits than the best one exactly when it fits its mask.
    uint64_t bestMask = ~uint64_t(0);
    size_t best = from;
    for (size_t p = from;; p++) {
        if (h <= bestMask) {
            best = p;
            bestMask = Smear(h);
        }
        if (p == to) return best;
        h = (h << 1) + gear64[data[p]];
    }
}

}  // namespace

size_t ContentChunker::CutPoint(const unsigned char* data, size_t n) {
    if (n <= MinSize) return n;
    const size_t limit = std::min<size_t>(MaxSize, n);
    size_t cut = FirstCut(data, MinSize, limit);
    return cut ? cut : BestCut(data, MinSize, limit);
}

size_t ContentChunker::SureCutPoint(const unsigned char* data, size_t n) {
    if (n <= MinSize) return 0;
    return FirstCut(data, MinSize, std::min<size_t>(MaxSize, n));
}

// Chunks are cut from the caller's block where they lie wholly in it; only a chunk that
// spans two blocks is gathered in `held`, and only the bytes its cut may look at.
void ContentChunker::Feed(const char* data, size_t length) {
    // Taken here, not at construction: a caller that cuts from its own buffer never needs it.
    if (!held.capacity()) held.reserve(2 * MaxSize);
    const bool ended = length == 0;
    size_t taken = held.empty() ? 0 : CutHeld(data, length, ended);
    if (!held.empty()) return;
    CutInPlace(data + taken, length - taken, ended);
}

// Cuts the chunks that begin in `held`, appending from `data` as each cut needs; the number
// of bytes of `data` that those chunks took. `held` is emptied unless `data` ran out first.
size_t ContentChunker::CutHeld(const char* data, size_t length, bool ended) {
    const size_t oldSize = held.size();
    size_t front = 0;
    size_t taken = 0;
    while (front < oldSize) {
        size_t want = front + MaxSize;
        if (held.size() < want) {
            size_t add = std::min(want - held.size(), length - taken);
            held.insert(held.end(), data + taken, data + taken + add);
            taken += add;
        }
        size_t n = held.size() - front;
        if (n < MaxSize && !ended) break;
        const char* start = held.data() + front;
        size_t cut = CutPoint(reinterpret_cast<const unsigned char*>(start), n);
        OnChunk(start, cut);
        front += cut;
    }
    if (front < oldSize) {
        // Every byte of `data` is held now; the chunk waits for the next block.
        std::memmove(held.data(), held.data() + front, held.size() - front);
        held.resize(held.size() - front);
        return length;
    }
    // The next chunk begins in `data`: what was appended past `front` is read from there.
    taken -= held.size() - front;
    held.clear();
    return taken;
}

void ContentChunker::CutInPlace(const char* data, size_t length, bool ended) {
    size_t taken = CutReady(data, length, ended);
    held.assign(data + taken, data + length);
}

size_t ContentChunker::CutReady(const char* data, size_t length, bool ended) {
    size_t front = 0;
    while (front < length) {
        const auto* start = reinterpret_cast<const unsigned char*>(data + front);
        const size_t n = length - front;
        size_t cut = n >= MaxSize || ended ? CutPoint(start, n) : SureCutPoint(start, n);
        if (!cut) break;
        OnChunk(data + front, cut);
        front += cut;
    }
    return front;
}
