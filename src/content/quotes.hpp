// The quote table: 249 jokes for the callers of a BBS, one of which closes
// every run. The texts are kept as they were typed, two spaces between
// sentences, misspellings and shouting included. An entry is plain text in
// code page 437; it has no colours of its own and shows in the light grey on
// black that every banner leaves behind. Lines over 80 characters wrap on
// the caller's screen, as they always did.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "screen_text.hpp"

// Holds the texts as views of string literals in an array built at compile time, indexed from 0,
// and then tests that array with constexpr functions whose results the static_asserts at the end
// compare with fixed figures. Those functions read the array by name, so it must come before them.
// A change to an entry can shift the totals, the length limits or the positions that the
// assertions name, and these must then change with it. A numbered comment inside the array gives
// the index of the entry right below it. Too many initializers do not compile; a missing one
// leaves an empty view at the end, which the minimum length rejects.
inline constexpr std::array<std::string_view, 249> quotes = {
    // 0
    "May the toast be with you.",
    "May the crusty toast be with you.",
    "Never hang up on the sysop.  He knows where your modem lives.",
    "My modem only does 300 baud.  It likes to think before it talks.",
    "LEECH",
    "New! Improved! Now with 30% more squirrel!",
    "If you hear a click, it's Mom.  If you hear a scream, it's also Mom.",
    "NO CARRIER.  Two words that have ended more friendships than middle school.",
    "Your upload/download ratio is 1:3000. The sysop was told. So was your mom.",
    "A waffle in the hand is worth two in the toaster.",
    // 10
    "Busy signal: the sound of nine other kids with the same idea.",
    "Mom picked up the extension.  ~{#%@!&*  And that's how I lost my dragon.",
    "Uploading README.TXT renamed to NEWGAME.ZIP is not a contribution, Kevin.",
    "Peanut butter: the glue that holds the lunchbox together.",
    "Paging the sysop at 3 AM is a great way to meet his dad.",
    "ATDT.  Busy.  ATDT.  Busy.  ATDT.  Busy.  Busy signals build character.",
    "XMODEM, YMODEM, ZMODEM.  After that they ran out of letters and went home.",
    "Squirrels never pay for acorns.  Be like the squirrel.",
    "Read the rules before posting.  Nobody does, but it looks nice.",
    "The phone bill came.  I'm moving into the closet with the modem.",
    // 20
    "The forest dragon has been slain 4,812 times today. He is getting tired.",
    "Nine out of ten fleas prefer dogs.  The tenth one lives on the cat.",
    "The sysop is not ignoring your chat request.  He is eating a sandwich.",
    "Long distance BBSing: the fastest way to meet your dad's belt.",
    "You have 3 minutes left. Choose your download wisely, grasshopper.",
    "Warning: contents of this quote may have settled during shipping.",
    "Logon failed.  Your password is \"pasword\" and you typed \"password\".",
    "Real sysops don't sleep.  They wait up for the 3 AM caller.",
    "Time limit exceeded. Your dinner is cold and your modem is warm.",
    "Eat your vegetables or the broccoli wins.",
    // 30
    "Ancient sysop proverb: he who quotes the whole message shall be quoted back.",
    "2400 baud: fast enough to read, slow enough to regret.",
    "Download time: 14 hours. Time until Mom picks up the phone: 6 minutes.",
    "Old toaster proverb: a watched bagel never pops.",
    "Time left today: 3 minutes. Unread messages: 4,112. Good luck.",
    "My hard drive sounds like a squirrel in a blender.  Is that normal?",
    "Please upload something.  Anything.  A recipe.  A drawing of a duck.",
    "Try Crunchy Fleas, the breakfast cereal that jumps out of the bowl!",
    "Always say goodbye before you hang up.  The sysop has feelings.  Small ones.",
    "Abort, Retry, Fail, Order Pizza?",
    // 40
    "File area 7 is closed for repairs.  A leech got stuck in it.",
    "Mr. Pickle says: stay in school, or at least stay in the jar.",
    "Leave a message for the sysop. He reads them all out loud to the cat.",
    "Bad command or file name.  Story of my life.",
    "High score: SYSOP, 999,999. No, you may not see how he got it.",
    "Why did the chicken cross the road?  Line noise.",
    "DO NOT TYPE IN ALL CAPS.  THE SYSOP CAN HEAR YOU.",
    "A 5 1/4 floppy makes a great coaster. A 3 1/2 makes a great tiny coaster.",
    "You flirt with the barmaid. She hits you with a mug. Charm -3, teeth -2.",
    "Cheese!  It's like milk, but it made a decision.",
    // 50
    "The best time to call is when everyone else is asleep. So is the sysop.",
    "Don't fold the floppy.  It has feelings.  And your homework.",
    "Space trader tip: buy low, sell high, and never ever trade with the Plorbs.",
    "Moo. (Translated from the original Cow.)",
    "You have 1 new message.  It's from you, last Tuesday.",
    "ANSI art: 16 colors, 256 characters, and one teenager with no homework done.",
    "The forest is dark. A goblin asks if you have any good GIFs.",
    "Fresh toast, baked daily by trained squirrels.",
    "Sysop not available for chat. Sysop is available for chores.",
    "This ANSI took me six hours. It is a duck. You're welcome.",
    // 60
    "CRC error in block 412.  Block 412 has been sent to its room.",
    "Beware the duck that owns a modem.",
    "Celery stuffed with peanut butter in your lunch.  Crunch!\nMunch! Pack a bunch!",
    "Call waiting is the natural enemy of the BBSer.",
    "Press any key.  I mean it.  ANY key.  Even the weird one with the squiggle.",
    "Your download is 99% complete.  It will stay that way forever.",
    "If it quacks like a duck, it's probably the sysop in a duck suit again.",
    "ATH0 is not a greeting.",
    "+++ATH0 is my favorite way to say goodnight.",
    "No leeches in the file area. Squirrels are fine, but only unknown ones.",
    // 70
    "Free kittens! Batteries not included.",
    "Handle ideas: DeathLord, DarkSlayer, NightReaper, Kevin.",
    "My modem and my toaster are not on speaking terms.",
    "Ancient sysop proverb: he who never uploads shall hear a busy signal forever.",
    "Lima beans: nature's way of saying no.",
    "Posting \"first!\" in a message base with one message is a lonely victory.",
    "I upgraded to 14.4! Now I get NO CARRIER twice as fast.",
    "Batch download of 40 files queued. Please do not breathe near the phone.",
    "Bacon makes everything better, except the pig's day.",
    "The sysop's word is law.  The sysop's mom's word is higher law.",
    // 80
    "Turn off call waiting, or call waiting will turn off you.",
    "You were killed by the Red Dragon of Grommel. Try tomorrow. He'll be here.",
    "Gravy is a beverage if you believe in yourself.",
    "Grandma says the modem sounds like a goose in a blender.",
    "*70 saves lives. Mostly BBS lives, but still.",
    "Dropping to DOS... just kidding. You still have 2 hit points.",
    "Tuesday is Meatloaf Day.  So is every other day.  Mom, please.",
    "Thou shalt not tie up the line during dinner. -- Mom 3:16",
    "CHKDSK found 3 lost clusters and one lost sock.",
    "ZMODEM resume: because a call from Grandma should not cost you 200K.",
    // 90
    "Eat at Joe's. Joe is a raccoon. Joe eats at your trash can.",
    "New users: please fill out the questionnaire. Yes, all 47 questions.",
    "My computer has 640K of RAM and 0K of patience.",
    "6,942,214.  Yup that's alot of fleas.",
    "The files in area 12 are 100% virus free.  The viruses are in area 13.",
    "4 out of 5 dentists say stop chewing on the phone cord.",
    "Sysop chat is like a phone call, only slower and with more typos.",
    "My 20 meg hard drive is full. What do people even put on these things?",
    "Upload credit is for new files only. Your cat's picture does not count.",
    "Rice cakes: styrofoam with a good lawyer.",
    // 100
    "Every time you type \"are you there?\" in chat, the sysop gets further away.",
    "I pushed the Turbo button. The computer didn't get faster, but I felt cooler.",
    "Door game crashed.  The dragon wins by default.",
    "Pudding is just soup that got its act together.",
    "The sysop is a teenager.  The BBS is a teenager.  The phone bill is an adult.",
    "Mouse not found. Have you checked behind the fridge?",
    "Top trader today sold 40,000 tons of cheese to lactose-intolerant aliens.",
    "When life gives you lemons, trade them for toast.",
    "Please do not ask the sysop for more time. He does not have any either.",
    "Parity: none.  Data bits: 8.  Stop bits: 1.  Social life: 0.",
    // 110
    "Unknown squirrel, speaks to the frog.",
    "Your turns in the forest are used up. The trees need their rest.",
    "You can lead a horse to water, but you can't make it download.",
    "Dial, busy, dial, busy, dial, busy, dial, CONNECT, Mom.",
    "ECHO is off.  So is my brain.",
    "Who needs sleep when there are 300 turns left in Star Hauler?",
    "Zoo sign: please do not feed the sysop.",
    "Rule #1: Be nice to the sysop.  Rule #2: See rule #1.",
    "Insert disk 7 of 12.  Where's disk 6?  The dog ate disk 6.",
    "SHAREWARE.ZIP is 1.4 megs. At 2400 baud you'll be done by graduation.",
    // 120
    "Mom's Famous Meatloaf: now with 40% less mystery!",
    "Lurking is fine. Lurking for three years without one post is just weird.",
    "My dot matrix printer woke up the whole neighborhood. Twice.",
    "Leech (n.): a caller whose only upload ever was typing hi in the chat.",
    "Aunt Edna's fruitcake: in the same box since 1974. Still good!",
    "To reach the sysop, press C.  To annoy the sysop, press C forty times.",
    "Screeeech, bong, hisssss, kshhhh... welcome to the BBS!",
    "Please wait while your file is squeezed, crunched, zipped and sat on.",
    "Nothing says I love you like burnt toast at 6 AM.",
    "A message base is where people argue about which message base is best.",
    // 130
    "I can whistle a 1200 baud handshake.  The dog can't stand me.",
    "Rumor: the old man in the forest gives out free gems. He is the sysop.",
    "Wise old owl says: who.  That's it.  That's the whole saying.",
    "The BBS computer is also the sysop's homework computer. Log off by 9.",
    "A modem is just a telephone that learned to scream in math.",
    "Transfer aborted by remote.  Remote says sorry.",
    "A hamster in the wheel is worth two in the BIOS.",
    "Never post your phone number in the public base. Everyone already has it.",
    "My terminal program does VT100, ANSI, and a pretty good Elvis.",
    "The Top 10 list was reset. The sysop's little brother found the password.",
    // 140
    "Crusty Toast Co.: we're crusty so you don't have to be.",
    "If Mom picks up, stay calm and whistle at 2400 baud.",
    "Scroll Lock: nobody knows what it does, and nobody is brave enough to ask.",
    "Your download was very fast because the file was empty. That's efficiency!",
    "Sponsored by Frog & Squirrel, Attorneys at Law.",
    "The modem is not broken. Your little brother is on the extension.",
    "The ANSI banner is still loading. Go make a sandwich. Bring me one.",
    "Sysop's rule: for every file you take, a file you make. Or a pizza.",
    "Broccoli is just tiny trees.  You are a giant eating a forest.",
    "The sysop's dog ate the hard drive. New users please re-register.",
    // 150
    "The phone bill was so long it came with a table of contents.",
    "Warning: the Goblin King has learned ZMODEM.",
    "Fleas: the only pets that come with their own pets.",
    "Chat request denied: sysop is in the shower.",
    "Dad asked why we called Ohio 41 times. I said the modem has friends there.",
    "You found 40 gold in the forest! The tax collector found 41.",
    "Diet Croak: the soda for the frog on the go.",
    "You are caller #12. The other eleven were the sysop testing.",
    "CONNECT 300.  Please hold while the letters walk over here.",
    "New files this week: 0.  New leeches this week: 14.  Do the math.",
    // 160
    "Do not put the hamster in the toaster again.  He knows what he did.",
    "There is no such thing as too many BBS numbers on the fridge.",
    "My modem has two speeds: slow, and Mom's on the phone.",
    "Daily time limit: 60 minutes. Time needed to beat the dragon: 61 minutes.",
    "Ancient sysop proverb: the cat on the keyboard writes the best posts.",
    "The phone cord reaches the sysop's bed exactly. This is no coincidence.",
    "The disk light is on, but nobody's home.",
    "Line noise ate your download.  It said it was hungry.",
    "Jello wiggles because it is scared of you.",
    "Board was down, sorry. My sister was on the phone all week with her boyfriend, who runs the other BBS.",
    // 170
    "DOS tip: DELTREE is not a gardening command.",
    "Please do not upload your homework. We graded it anyway: C minus.",
    "The frog never spoke back to the squirrel.  Frogs are rude like that.",
    "G is for Goodbye. G is also for Get lost. G is a very busy key.",
    "DOS tip: FDISK is not a game.  Do not play FDISK.",
    "You are the 4,000th person to download DOOMFISH.ZIP. You win nothing!",
    "Fish sticks: because fish do not come with handles.",
    "Off-topic posts go in the Off-Topic base. So do on-topic posts, somehow.",
    "My floppy drive ate a cracker.  Now it only reads crumbs.",
    "Free download day!  Just kidding.  Ratio is 1:5, same as yesterday.",
    // 180
    "Grandpa's rule: never argue with a goose before lunch.",
    "Fatal Hard Drive Error.\nFormatting C: ",
    "\xADPolicia policia!",
    "Hint: the sysop likes pizza. This will not get you more time, but it is true.",
    "Three-finger salute: Ctrl, Alt, and a prayer.",
    "A wandering trader offers 3 photon torpedoes for your sandwich. Accept? (Y/N)",
    "Today's special is soup. Yesterday's special was also soup.",
    "Beware the sysop who says 'just one more feature' at midnight.",
    "The frog knows the whole Hayes command set. Nobody knows how.",
    "Your character died of old age waiting for the next turn.",
    // 190
    "School lunch mystery meat: the case remains open.",
    "Mom lifted the receiver and your screen says {*&#@!~ which means hi.",
    "Mom says the modem sounds like \"a robot gargling gravel.\"  She's right.",
    "Files here are sorted by date, size, and how much the sysop likes them.",
    "My dog says \"woof\" but I'm pretty sure he means \"toast\".",
    "Please do not page the sysop during dinner, homework, school, sleep, Star Trek, or any other time.",
    "The sysop said \"just type FORMAT, it's fine.\" The sysop was wrong.",
    "Brought to you by the Upload Fairy, who only visits the good callers.",
    "The label said \"serves four\".  The label has never met me.",
    "Uncle Baud says: always wipe your feet before entering the file area.",
    // 200
    "\"RING,\" said the phone.  \"NO,\" said Dad, unplugging the modem.",
    "Fastest download on record: 0 seconds. The file did not exist.",
    "Our delicious new cereal has 8 vitamins, 3 minerals and one squirrel who lives in the box, rent free.",
    "The squirrel has logged on.  The frog is waiting in chat.",
    "\xAD" "Ay caramba!  El modem esta muy loco!",
    "The sysop says \"upload or else.\"  Nobody has ever found out what else is.",
    "Meatloaf Surprise: the surprise is that it's meatloaf again.",
    "Sysop, sysop, are you there?  No.  This is Mom.  Dinner.",
    "The modem screamed, the cat screamed, Mom screamed, and then the phone bill came and Dad screamed.",
    "Type \"Y\" to download, \"N\" to download anyway.",
    // 210
    "The early worm gets eaten.  Sleep in.  -- Worm Wisdom, Vol. 2",
    "Remember: the sysop can read your private mail. He just doesn't want to.",
    "So I was downloading this awesome ANSI of a dragon, 98 percent done, and then my sister picked up",
    "I was going to upload a file, but my modem only goes one way, which is down. Same as my ratio.",
    "A squirrel in the hand is a bad idea.\n  -- Dr. Nutsworth, Animal Bites Clinic",
    "Why did the sysop cross the road?\nTo get away from the chat requests.",
    "C:\\>CD HOMEWORK\nInvalid directory.  (Figures.)",
    "Download in haste, unzip at leisure.\n  -- Grandma Modem",
    "Never eat anything bigger than your modem.\n  -- Grandma Modem",
    "Knock knock.  Who's there?\nNO CARRIER",
    // 220
    "Mom: Who's tying up the phone?!\nMe: 2400 baud of pure happiness.",
    "How do you know when spaghetti is done?  Throw it against the wall and if\nit says WAP!  It's done! (bad joke I know)",
    "Never fight a dragon on an empty stomach or a full hard drive.\n  -- Old Warrior of the Forest",
    "Hungry?  Call 1-800-TOAST-ME.\nOperators are standing by, mostly near the toaster.",
    "A wise caller never says goodbye twice.\n  -- Uncle Baud",
    "A modem without a phone line\nis just a paperweight with blinky lights.",
    "Roses are red, ZMODEM is fast.\nYour ratio is 1:80, your account will not last.",
    "Roses are red, toast is brown,\nthe squirrel took my sandwich and ran out of town.",
    "Hang up slowly, the line remembers.\n -- Grandma Modem",
    "Line noise is the phone company clearing its throat.\n  -- Grandma Modem",
    // 230
    "You enter the forest. A wild leech appears!\n[A]ttack  [R]un  [U]pload something",
    "The fleas have formed a union.\nThe dog has agreed to negotiate.",
    "Roses are red, busy signals are too.\nI redialed four hundred times just to get through.",
    "Never format a disk you haven't said goodbye to.\n  -- Ancient sysop proverb",
    "Receiving MEGAGAME.ZIP, block 1 of 9,000.\nPlease come back next Tuesday.",
    "A duck that quacks at midnight is probably just lonely.\n  -- Ancient pond proverb",
    "Top 10 reasons to call this board:\n1. It was busy everywhere else.",
    "Roses are red, carrier detect is green,\nand line noise wrote the end of th{~#@%&*",
    "Upload a file, make a friend.\n  -- Sign on the sysop's bedroom door",
    "He who eats the last cookie must bake the next batch.\n  -- Sysop's Law #12",
    // 240
    "Welcome back! Last call: yesterday.\nLast post: never. We are so proud.",
    "Are you sure (Y/N)? Y\nNo. Wait. I wasn't. I'm really, really not.",
    "A ratio a day keeps the sysop away.\n  -- Proverb of the Busy Signal",
    "Sysop Stew:\n1 can beans, 1 can soup, 1 can cola.\nStir with a floppy.  Serve at 3 AM.",
    "BEEEEP-kssshhhhhh\nHello?  Is somebody there?\n...MOM!  HANG UP!",
    "CONNECT 14400...\nCONNECT 2400...\nCONNECT 300.  Maybe I'll just mail you a letter.",
    "Knock knock.\nWho's there?\nZMODEM.  ZMODEM wh--  Too late, I'm already in your hard drive.",
    "So this squirrel walks into the kitchen, right, and sees the toaster and he\ngoes up to it and asks if it has seen the frog, and the toaster says nothing\nbecause it's a toaster.  Moral: never talk to toasters.",
    "You have reached the conclusion of this quote program.",
};

// The rules of the table, so that an entry that breaks one does not compile.
namespace quote_rules {

// In code page 437 this byte is the Spanish opening exclamation mark. It is a plain char, like the
// bytes of the entries, so the comparison holds whether char is signed or not. In a literal the
// escape must be cut off before a hex digit: quotes[204] is written "\xAD" "Ay" because the A
// would otherwise join the escape, while quotes[182] goes on with a P and needs no cut.
constexpr char inverted_exclamation = '\xAD';

// Takes a plain function pointer, so a named function or a lambda without captures can be passed,
// and both work in constant evaluation. A lambda that captures does not convert to this type, so a
// test that needs a further value has to have its own loop, as the count by line breaks does.
constexpr std::size_t entries_where(bool (*holds)(std::string_view))
{
    std::size_t found = 0;
    // Each entry adds at most 1, however often the tested feature occurs in it. The totals are
    // therefore numbers of entries, not of occurrences.
    for (const std::string_view entry : quotes)
        found += holds(entry) ? 1 : 0;
    return found;
}

// Counts the entries with exactly this many line breaks, not at least this many. An entry with n
// breaks has n + 1 lines: quotes[243], the stew recipe, has two breaks and so falls under 2 as an
// entry of three lines.
constexpr std::size_t entries_with_line_breaks(std::size_t breaks)
{
    std::size_t found = 0;
    // Every entry falls under just one value of breaks, so the totals for different values never
    // overlap and can be added up.
    for (const std::string_view entry : quotes)
        found += screen_text::count(entry, "\n") == breaks ? 1 : 0;
    return found;
}

// Printable ASCII and line breaks, with an inverted exclamation mark allowed
// only as the first byte.
constexpr bool is_plain_text(std::string_view entry)
{
    // Goes by index rather than by range, because the position decides whether the one byte
    // outside ASCII is accepted.
    for (std::size_t at = 0; at < entry.size(); ++at) {
        const char byte = entry[at];
        // A byte passes if it meets any one of the three conditions. The mark at index 0 of
        // "\xADPolicia policia!" passes by the third; the same byte at index 5 would meet none and
        // reject the whole entry. A tab, a carriage return or an escape byte is rejected at any
        // position.
        if (!screen_text::is_printable_ascii(byte) && byte != '\n' && !(at == 0 && byte == inverted_exclamation))
            return false;
    }
    // An empty entry gets here too, since the loop finds nothing to object to. It is the minimum
    // length, asserted separately, that keeps empty entries out.
    return true;
}

// Together the three tests mean that splitting an entry at its breaks never gives an empty line: a
// break at the start would make the first line empty, one at the end the last, and two in a row
// one in between. An entry without breaks passes all three.
constexpr bool breaks_lines_soundly(std::string_view entry)
{
    return !entry.starts_with('\n') && !entry.ends_with('\n') && !screen_text::contains(entry, "\n\n");
}

// The rule holds for the table when the number of entries that meet it equals the size of the
// table. The count does not stop at the first entry that breaks the rule, so a failed assertion
// tells that some entry is wrong but not which.
constexpr bool all_entries(bool (*holds)(std::string_view)) { return entries_where(holds) == quotes.size(); }

// Compares every pair of entries by length and bytes, so texts that differ only in case or spacing
// count as different. For 249 entries that is up to 249 * 248 / 2 = 30,876 comparisons during
// compilation. The number grows with the square of the table, and compilers limit the work they do
// in constant evaluation, which matters if the table grows a lot.
constexpr bool all_different()
{
    // The inner index starts one past the outer one, so no entry is compared with itself and no
    // pair is visited twice. For the last entry, a = 248, b starts at 249 and the inner loop does
    // not run.
    for (std::size_t a = 0; a < quotes.size(); ++a)
        for (std::size_t b = a + 1; b < quotes.size(); ++b)
            if (quotes[a] == quotes[b])
                return false;
    return true;
}

// Gives the length in bytes of the shortest entry. That is 5, from "LEECH" at quotes[4].
constexpr std::size_t shortest_entry()
{
    // The search starts from a real length, here 26. Starting from 0 would always give 0, as no
    // size is smaller. Reading quotes[0] needs a table with at least one entry.
    std::size_t shortest = quotes[0].size();
    for (const std::string_view entry : quotes)
        shortest = entry.size() < shortest ? entry.size() : shortest;
    return shortest;
}

// Measures whole entries in bytes, line breaks included. The longest is quotes[247], the squirrel
// in the kitchen: lines of 75, 76 and 55 bytes plus two breaks make 208. It is still not a wide
// entry, since each of its lines fits in 80 columns.
constexpr std::size_t longest_entry()
{
    // Zero is a sound start for a maximum, because any entry that is not empty replaces it at
    // once.
    std::size_t longest = 0;
    for (const std::string_view entry : quotes)
        longest = entry.size() > longest ? entry.size() : longest;
    return longest;
}

// Lines as the caller's screen gets them, between line breaks.
template <typename Visit>
constexpr void for_each_line(Visit visit)
{
    // The view is taken by value because the loop below shortens it as it goes. Only the local
    // view moves; the table entry and its text stay as they are.
    for (std::string_view entry : quotes) {
        // The condition both finds the next break and stores its position in end, which is why end
        // has no initial value. After the visit the line and its break are cut off. For
        // quotes[219], end is 26: the visitor gets "Knock knock.  Who's there?", then 27 bytes go
        // and "NO CARRIER" remains.
        for (std::size_t end; (end = entry.find('\n')) != std::string_view::npos; entry.remove_prefix(end + 1))
            visit(entry.substr(0, end));
        // What is left after the last break is a line as well. An entry without breaks reaches the
        // visitor only through this call, so without it most of the table would go unmeasured.
        visit(entry);
    }
}

// Counts lines, not entries, so an entry with two wide lines would add 2. Bytes can stand for
// columns because code page 437 uses one byte for each character and the plain text rule leaves no
// escape sequences in the entries.
constexpr std::size_t lines_wider_than_the_screen()
{
    std::size_t found = 0;
    // A line of exactly 80 characters still fits and is not counted; 81 is the first length that
    // is. The lambda captures found by reference, which works here because for_each_line takes any
    // callable type and not a function pointer.
    for_each_line([&](std::string_view line) { found += line.size() > 80 ? 1 : 0; });
    return found;
}

// Differs from longest_entry in that it measures between breaks. The widest line is quotes[169],
// about the sister and the other BBS: its 102 characters fill one 80-column row and put 22 on the
// next.
constexpr std::size_t longest_line()
{
    std::size_t longest = 0;
    for_each_line([&](std::string_view line) { longest = line.size() > longest ? line.size() : longest; });
    return longest;
}

}  // namespace quote_rules

// This also fails when two or more initializers are missing, since the empty views left at the end
// are equal to each other.
static_assert(quote_rules::all_different(), "every entry is different");
// An escape byte here would let a quote change colours or move the cursor on the caller's screen.
static_assert(quote_rules::all_entries(quote_rules::is_plain_text), "plain text: no escape byte, no control but a line break");
// Other checks build on this one: with it, the number of lines of an entry is its number of breaks
// plus one, and no line is empty.
static_assert(quote_rules::all_entries(quote_rules::breaks_lines_soundly), "no line break at either end, none twice in a row");
// The three totals add up to 213 + 31 + 5 = 249, the whole table, so no entry has more than three
// lines. Adding a break to an entry of one line moves it between two groups, and both figures must
// change.
static_assert(quote_rules::entries_with_line_breaks(0) == 213 && quote_rules::entries_with_line_breaks(1) == 31
        && quote_rules::entries_with_line_breaks(2) == 5,
    "213 entries of one line, 31 of two and 5 of three");
// Looks only at the first byte of the whole entry. A later line may be indented, as the signatures
// such as "  -- Grandma Modem" are.
static_assert(quote_rules::entries_where([](std::string_view e) { return e.starts_with(' '); }) == 0, "no entry begins with a space");
// The total of 1 and the test of the index together prove that quotes[181] is the entry meant. An
// editor that strips spaces before the closing quotation mark would break this, and so would
// inserting an entry above it, which moves it to another index.
static_assert(quote_rules::entries_where([](std::string_view e) { return e.ends_with(' '); }) == 1 && quotes[181].ends_with(' '),
    "only \"Formatting C: \" ends with a space");
// The second one is quotes[204], which is covered by the total but not by its index. Since the
// plain text rule allows the mark only as the first byte, these two are also the only places where
// it occurs.
static_assert(quote_rules::entries_where([](std::string_view e) { return e.starts_with(quote_rules::inverted_exclamation); }) == 2
        && quotes[182].starts_with(quote_rules::inverted_exclamation),
    "two entries begin with an inverted exclamation mark, one of them \"Policia policia!\"");
// Both limits are exact, not just bounds: a new entry of 4 or of 209 bytes stops the build, and so
// does removing the only entry that reaches a limit.
static_assert(quote_rules::shortest_entry() == 5 && quote_rules::longest_entry() == 208, "entries of 5 to 208 bytes");
// The first figure counts how many lines pass 80 characters and the second how far the widest
// goes, so a wide line made a little longer may change neither.
static_assert(quote_rules::lines_wider_than_the_screen() == 6 && quote_rules::longest_line() == 102,
    "six lines wrap on an 80-column screen, the longest of them 102 characters");
// An entry with several such gaps counts once. Tidying double spaces into single ones changes this
// total and stops the build, which protects the spacing as typed.
static_assert(quote_rules::entries_where(screen_text::has_run_of_spaces_between_words) == 69,
    "two spaces between sentences in 69 entries");
// Counts entries that contain the mark, not the marks: quotes[26], about the misspelt password,
// has four and adds 1. The lambda is needed because contains takes the text to look for as a
// second argument, while entries_where passes only the entry.
static_assert(quote_rules::entries_where([](std::string_view e) { return screen_text::contains(e, "\""); }) == 10,
    "double quotes in 10 entries");
