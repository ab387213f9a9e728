-- sysbench script of many short connections: each event logs in, runs one
-- point select on one of oltp_read_only's tables and logs out.
sysbench.cmdline.options = {
   tables = {"Number of tables", 1},
   table_size = {"Number of rows per table", 10000},
}

function thread_init()
   drv = sysbench.sql.driver()
end

function event()
   local con = drv:connect()
   con:query(string.format("SELECT c FROM sbtest%d WHERE id=%d",
                           sysbench.rand.uniform(1, sysbench.opt.tables),
                           sysbench.rand.uniform(1, sysbench.opt.table_size)))
   con:disconnect()
end
