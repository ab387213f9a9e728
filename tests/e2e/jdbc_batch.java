// MariaDB Connector/J with server-side prepared statements: executeBatch()
// of 20 inserts through one prepared statement, several times over on one
// connection. The connector sends the executes in bursts while the replies
// come back. Prints one line per batch, "batch N: C C ... C", the update
// count of each insert as the connector got it.
//
//   java -cp mariadb-java-client.jar jdbc_batch.java HOST PORT USER DB BATCHES
//
// The password comes from DBTRAWL_TEST_PASSWORD.
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.Statement;

public class jdbc_batch {
    public static void main(String[] args) throws Exception {
        String url = "jdbc:mariadb://" + args[0] + ":" + args[1] + "/" + args[3]
                + "?useServerPrepStmts=true&useSsl=false";
        int batches = Integer.parseInt(args[4]);
        try (Connection c = DriverManager.getConnection(url, args[2],
                System.getenv("DBTRAWL_TEST_PASSWORD"))) {
            try (Statement s = c.createStatement()) {
                s.execute("CREATE TABLE jdbc_batch (id INT PRIMARY KEY, v VARCHAR(20))");
            }
            try (PreparedStatement p = c.prepareStatement("INSERT INTO jdbc_batch VALUES (?, ?)")) {
                for (int b = 0; b < batches; b++) {
                    for (int i = 1; i <= 20; i++) {
                        p.setInt(1, b * 20 + i);
                        p.setString(2, "v" + (b * 20 + i));
                        p.addBatch();
                    }
                    StringBuilder line = new StringBuilder("batch " + (b + 1) + ":");
                    for (int n : p.executeBatch()) line.append(' ').append(n);
                    System.out.println(line);
                }
            }
            try (Statement s = c.createStatement()) {
                s.execute("DROP TABLE jdbc_batch");
            }
        }
    }
}
