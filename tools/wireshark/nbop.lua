-- Wireshark dissector for NBOP, the wire protocol of talon.
--
-- Finds NBOP by its magic on TCP and UDP, any port (heuristics), reassembles
-- messages split across TCP segments and splits segments that carry several.
-- Load it with
--   wireshark -X lua_script:tools/wireshark/nbop.lua
--   tshark -X lua_script:tools/wireshark/nbop.lua -r capture.pcapng -Y nbop
-- or copy it into the personal Lua plugins folder (Help > About > Folders).
--
-- Values are packed without alignment; the byte-order octet of the header (1
-- little endian, anything else big endian) governs every number after it.
-- Malformed or truncated messages are marked with expert info, never with a
-- Lua error.

local nbop = Proto("nbop", "NBOP (talon)")

local HEADER_SIZE = 12
-- Receivers refuse larger bodies by default; beyond it a size is taken for
-- garbage rather than waited for.
local LARGEST_BODY = 16777216

local message_types = {
    [0] = "Request", [1] = "Reply", [2] = "CancelRequest", [3] = "LocateRequest",
    [4] = "LocateReply", [5] = "CloseConnection", [6] = "MessageError",
}
local reply_statuses = { [0] = "NO_EXCEPTION", [1] = "SYSTEM_EXCEPTION", [2] = "FAILURE", [3] = "IGNORED" }
local result_codes = {
    [2] = "TOO_LONG", [3] = "BAD_VALUE", [4] = "NO_MEMORY", [5] = "CLOSED", [500] = "EXCEPTION",
    [503] = "BAD_URL", [505] = "BAD_MAGIC", [506] = "BAD_VERSION", [508] = "BAD_OPERATION",
    [510] = "MARSHAL", [511] = "OBJECT_NOT_EXIST", [800] = "UNKNOWN_PROTOCOL",
}
local byte_orders = { [1] = "little endian" }

local f = {
    magic = ProtoField.string("nbop.magic", "Magic"),
    version = ProtoField.string("nbop.version", "Version"),
    byte_order = ProtoField.uint8("nbop.byte_order", "Byte order", base.DEC, byte_orders),
    type = ProtoField.uint8("nbop.type", "Message type", base.DEC, message_types),
    size = ProtoField.uint32("nbop.size", "Body size", base.DEC),
    service_contexts = ProtoField.uint32("nbop.service_contexts", "Service contexts", base.DEC),
    context_id = ProtoField.uint32("nbop.context_id", "Service context id", base.DEC),
    context_data = ProtoField.bytes("nbop.context_data", "Service context data"),
    request_id = ProtoField.uint32("nbop.request_id", "Request id", base.DEC),
    response_expected = ProtoField.uint8("nbop.response_expected", "Response expected", base.DEC,
        { [0] = "no (oneway)" }),
    object_key = ProtoField.bytes("nbop.object_key", "Object key"),
    operation = ProtoField.string("nbop.operation", "Operation"),
    principal = ProtoField.uint32("nbop.principal", "Principal", base.DEC),
    reply_status = ProtoField.uint32("nbop.reply_status", "Reply status", base.DEC, reply_statuses),
    exception_id = ProtoField.string("nbop.exception_id", "Exception repository id"),
    exception_minor = ProtoField.uint32("nbop.exception_minor", "Exception minor code", base.DEC),
    exception_code = ProtoField.uint32("nbop.exception_code", "Exception code", base.DEC, result_codes),
    body = ProtoField.bytes("nbop.body", "Arguments or results"),
}
nbop.fields = {
    f.magic, f.version, f.byte_order, f.type, f.size, f.service_contexts, f.context_id, f.context_data,
    f.request_id, f.response_expected, f.object_key, f.operation, f.principal, f.reply_status,
    f.exception_id, f.exception_minor, f.exception_code, f.body,
}

local e_malformed = ProtoExpert.new("nbop.malformed", "Malformed NBOP message", expert.group.MALFORMED,
    expert.severity.ERROR)
local e_truncated = ProtoExpert.new("nbop.truncated", "NBOP message cut short", expert.group.MALFORMED,
    expert.severity.ERROR)
local e_exception = ProtoExpert.new("nbop.exception", "Exception reply", expert.group.RESPONSE_CODE,
    expert.severity.NOTE)
nbop.experts = { e_malformed, e_truncated, e_exception }

-- A read position over one message body that never reads past its end:
-- every read that would is turned into an error the caller reports.
local Cursor = {}
Cursor.__index = Cursor

local function cursor(tvb, offset, limit, little)
    return setmetatable({ tvb = tvb, offset = offset, limit = limit, little = little }, Cursor)
end

function Cursor:need(count, what)
    if count > self.limit - self.offset then
        error({ nbop = true, offset = self.offset,
            why = string.format("%s needs %d octets, %d left", what, count, self.limit - self.offset) }, 0)
    end
    local range = self.tvb(self.offset, count)
    self.offset = self.offset + count
    return range
end

function Cursor:ulong(tree, field, what)
    local range = self:need(4, what)
    local value = self.little and range:le_uint() or range:uint()
    if tree then
        if self.little then tree:add_le(field, range) else tree:add(field, range) end
    end
    return value, range
end

-- A counted octet string (length, then the octets).
function Cursor:counted(tree, field, what)
    local length = self:ulong(nil, nil, what .. " length")
    local start = self.offset
    local range = length > 0 and self:need(length, what) or nil
    if tree and range then
        tree:add(field, range)
    elseif tree then
        -- An empty value is shown on its length field.
        tree:add(field, self.tvb(start - 4, 4), "")
    end
    return range, length
end

-- Text of a counted string without its NUL.
local function text_of(range)
    if range == nil then return "" end
    local text = range:string()
    return (text:gsub("%z.*$", ""))
end

local function printable(text)
    return text ~= "" and not text:find("[^%g ]")
end

local function service_contexts(c, tree)
    local count, range = c:ulong(tree, f.service_contexts, "service context count")
    if count > (c.limit - c.offset) / 8 then
        error({ nbop = true, offset = range:offset(),
            why = string.format("%d service contexts cannot fit in %d octets", count, c.limit - c.offset) }, 0)
    end
    for _ = 1, count do
        c:ulong(tree, f.context_id, "service context id")
        c:counted(tree, f.context_data, "service context data")
    end
end

local function dissect_request(c, tree)
    service_contexts(c, tree)
    local id = c:ulong(tree, f.request_id, "request id")
    local expected = c:need(1, "response expected")
    tree:add(f.response_expected, expected)
    local key = c:counted(tree, f.object_key, "object key")
    local operation = c:counted(tree, f.operation, "operation")
    c:ulong(tree, f.principal, "principal")
    local key_text = text_of(key)
    if not printable(key_text) then key_text = key and tostring(key:bytes()) or "" end
    local oneway = expected:uint() == 0 and " (oneway)" or ""
    return string.format("Request %d %s%s \226\134\146 %s", id, text_of(operation), oneway, key_text)
end

-- The exception's name: from the code when it is one of talon's, otherwise
-- from the repository id (IDL:omg.org/CORBA/NAME:1.0).
local function exception_name(code, repository_id)
    if result_codes[code] then return result_codes[code] end
    local name = repository_id:match("/([%w_]+):[%d.]+$")
    return name or ("code " .. code)
end

local function dissect_reply(c, tree, pinfo)
    service_contexts(c, tree)
    local id = c:ulong(tree, f.request_id, "request id")
    local status = c:ulong(tree, f.reply_status, "reply status")
    if status == 0 then
        return string.format("Reply %d OK", id)
    elseif status ~= 1 then
        return string.format("Reply %d %s", id, reply_statuses[status] or ("status " .. status))
    end
    local repository_id = c:counted(tree, f.exception_id, "exception repository id")
    c:ulong(tree, f.exception_minor, "exception minor code")
    local code, range = c:ulong(tree, f.exception_code, "exception code")
    local name = exception_name(code, text_of(repository_id))
    tree:add_proto_expert_info(e_exception, name .. " (" .. code .. ")")
    return string.format("Reply %d %s", id, name)
end

-- One whole message at `offset` of `size` body octets (fewer may be there
-- when the transport cut it: `available`). Returns its Info text.
local function dissect_message(tvb, pinfo, root, offset, size, available)
    local whole = HEADER_SIZE + math.min(size, available)
    local tree = root:add(nbop, tvb(offset, whole))
    local flag = tvb(offset + 6, 1):uint()
    local little = flag == 1
    tree:add(f.magic, tvb(offset, 4))
    tree:add(f.version, tvb(offset + 4, 2), string.format("%d.%d", tvb(offset + 4, 1):uint(),
        tvb(offset + 5, 1):uint()))
    tree:add(f.byte_order, tvb(offset + 6, 1))
    tree:add(f.type, tvb(offset + 7, 1))
    if little then tree:add_le(f.size, tvb(offset + 8, 4)) else tree:add(f.size, tvb(offset + 8, 4)) end
    local kind = tvb(offset + 7, 1):uint()
    local name = message_types[kind] or ("type " .. kind)
    if available < size then
        tree:add_proto_expert_info(e_truncated, string.format("the size announces %d body octets, %d follow",
            size, available))
    end
    local c = cursor(tvb, offset + HEADER_SIZE, offset + whole, little)
    local ok, result = pcall(function()
        if kind == 0 then return dissect_request(c, tree) end
        if kind == 1 then return dissect_reply(c, tree, pinfo) end
        return name
    end)
    if not ok then
        if type(result) ~= "table" or not result.nbop then
            -- A fault of this script: still no Lua error in the packet list.
            result = { offset = c.offset, why = tostring(result) }
        end
        tree:add_proto_expert_info(e_malformed, string.format("%s at offset %d", result.why,
            result.offset - offset))
        return name .. " [malformed]"
    end
    if c.offset < c.limit then
        tree:add(f.body, tvb(c.offset, c.limit - c.offset))
    end
    tree:append_text(": " .. result)
    return result
end

local function has_magic(tvb, offset)
    return tvb:len() - offset >= 4 and tvb(offset, 4):string() == "NBOP"
end

local function body_size(tvb, offset)
    local range = tvb(offset + 8, 4)
    return tvb(offset + 6, 1):uint() == 1 and range:le_uint() or range:uint()
end

-- `stream`: TCP, where a message may span segments and a segment may hold
-- several; otherwise one datagram is one message.
local function dissect(tvb, pinfo, root, stream)
    local length = tvb:len()
    local offset = 0
    local infos = {}
    while offset < length do
        local left = length - offset
        if left < HEADER_SIZE or not has_magic(tvb, offset) then
            if stream and left < HEADER_SIZE and (left < 4 or has_magic(tvb, offset)) then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                break
            end
            local tree = root:add(nbop, tvb(offset, left))
            tree:add_proto_expert_info(e_malformed, left < HEADER_SIZE and
                string.format("%d octets, less than a message header", left) or "no NBOP magic")
            infos[#infos + 1] = "[malformed]"
            break
        end
        local size = body_size(tvb, offset)
        if stream and size <= LARGEST_BODY and left < HEADER_SIZE + size then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = HEADER_SIZE + size - left
            break
        end
        local available = math.min(size, left - HEADER_SIZE)
        infos[#infos + 1] = dissect_message(tvb, pinfo, root, offset, size, available)
        offset = offset + HEADER_SIZE + available
    end
    if #infos > 0 then
        pinfo.cols.protocol = "NBOP"
        pinfo.cols.info = table.concat(infos, ", ")
    end
    return offset
end

-- Reached through the conversation, which only the TCP heuristic sets.
function nbop.dissector(tvb, pinfo, root)
    return dissect(tvb, pinfo, root, true)
end

local function heuristic_tcp(tvb, pinfo, root)
    if not has_magic(tvb, 0) then return false end
    -- The segments after this one of a split message carry no magic: the
    -- whole connection is NBOP from here on.
    pinfo.conversation = nbop
    dissect(tvb, pinfo, root, true)
    return true
end

local function heuristic_udp(tvb, pinfo, root)
    if not has_magic(tvb, 0) then return false end
    dissect(tvb, pinfo, root, false)
    return true
end

nbop:register_heuristic("tcp", heuristic_tcp)
nbop:register_heuristic("udp", heuristic_udp)
